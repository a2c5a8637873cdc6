#pragma once

#include <string>

// Suffix of the lock file "out_dir/out_prefix" + this: one run writes the
// files of an output prefix at a time.
constexpr const char* k_run_lock_suffix = ".sdx.lock";

// The lock of one run on its output prefix: an flock on the lock file, which
// holds the owner's process number as text for the message of a run that is
// refused. The lock of a process that ended without removing its file is
// free, and taken over. The file is removed when the lock is let go.
class run_lock {
public:
    run_lock() = default;
    ~run_lock() { release(); }
    run_lock(const run_lock&) = delete;
    run_lock& operator=(const run_lock&) = delete;

    // Takes the lock of out_dir/out_prefix (out_dir must exist). 0, or 1
    // after the message: another run holds it, or the lock file can not be
    // used. A file system without locks gets a warning and 0.
    int take(const char* out_dir, const char* out_prefix);

    // Removes the lock file and lets the lock go; nothing when not held.
    void release();

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string path_;
};
