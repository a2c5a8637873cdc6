#pragma once

#include <cstdio>
#include <cstdint>
#include <memory>

#include <sys/stat.h>

#include "filter/core/filter_log.h"

struct file_closer {
    void operator()(std::FILE* fp) const {
        if (fp)
            std::fclose(fp);
    }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;

// Formats a path into buf (size bytes). Returns 0, or 255 after logging
// "path too long" when the result would not fit.
int make_path(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The path of an input file named in the parameters: "dir/name", with name
// formatted from name_format, or name as it is when it is absolute. 0, or
// 255 as make_path.
int input_path(char* buf, size_t size, const char* dir, const char* name_format, ...)
    __attribute__((format(printf, 4, 5)));

// Size in bytes of an open file, or -1.
int64_t file_size(std::FILE* fp);

// Writes n bytes; returns 0, or 255 after logging "can not write %s.\n" with path.
int write_all(std::FILE* fp, const void* data, size_t n, const char* path);

// Writes n bytes at offset of descriptor fd, through short writes and
// interruptions; safe from several threads at once. 0, or 255 (the caller
// names the file).
int write_all_at(int fd, const void* data, size_t n, int64_t offset);

// Closes a file written to, reporting a failed flush as for write_all.
int close_written(unique_file& fp, const char* path);

// Files are opened through these helpers so that nothing the run reads is
// written over, renamed onto or removed, and so that a FIFO, a device, a
// socket or a folder is refused before an open could block on it or a read
// spin on it forever.

// The run's input files by device and inode (with the path they were named
// by). Registered from one thread, outside parallel loops; outputs look them
// up from any. forget_inputs ends a run (and unseals); while the registry is
// sealed, files opened for reading are not registered (a run's own
// intermediate files, read back by its later passes).
void register_input(const char* path, const struct stat& st);
void forget_inputs();
void seal_inputs(bool sealed);
// The path of the registered input that is the file st describes (and is
// still at that path), or null.
const char* registered_input(const struct stat& st);

// 0, or 255 after "%s is not a regular file.\n" when st is not a regular file.
int check_regular(const char* path, const struct stat& st);

// 0 when path may be created, written, renamed onto or removed (`action`,
// as "written over" or "removed", goes into the message): it does not exist,
// or it is a regular file (or a character device such as /dev/null) that is
// no input of the run. 255 after the message otherwise.
int check_output_path(const char* path, const char* action);

// Opens path for reading without blocking on a FIFO: null after
// "%s is not a regular file.\n" for anything but a regular file, or null
// (errno set) when it can not be opened; the caller logs its usual line in
// both cases. A file opened is registered as an input.
std::FILE* open_input(const char* path, const char* mode);
int open_input_fd(const char* path);

// Opens path for writing ("w"/"wb" replace it, "a"/"ab" append), refused as
// check_output_path refuses before anything of it changes: a replaced file
// is cut to nothing only once it has passed (one fstat per file), and a
// FIFO without a reader fails at once. Null / -1 after the message of a
// refusal, or with errno set; the caller logs its usual "can not open" line.
std::FILE* open_output(const char* path, const char* mode);
// flags are added to O_WRONLY | O_CREAT | O_CLOEXEC; with truncate the file
// is cut to nothing once checked. A caller that cuts it itself passes the
// fstat out through st (may be null).
int open_output_fd(const char* path, int flags, bool truncate, struct stat* st = nullptr);

// Gives a regular file (st its fstat) on ext4 the blocks of its first
// length bytes before they are written, when they are many and it has
// fewer: ext4 then writes into them at about twice the speed of placing
// blocks as the writes come. The file is then length bytes long, and st says so, so that a
// write that fails cuts it back. Nothing where the file system can not;
// the writes say what fails.
void reserve_length(int fd, struct stat& st, int64_t length);

// Removes / renames a file of the run's own, unless the target is an input
// or a FIFO, socket or folder. As std::remove and std::rename, after the message
// of a refusal when there is one.
int remove_output(const char* path);
int rename_output(const char* from, const char* to);
