#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "filter/core/filter_model.h"
#include "filter/core/filter_param.h"
#include "filter/partition/filter_partition.h"

// A fresh temporary directory per test. It also points FILTER_ERRFILE and
// FILTER_LOGFILE into itself, resets Fparam to its defaults and forgets the
// inputs registered before. At the end it puts back what a test may have
// changed: Fparam, those two variables, the working directory, the OpenMP
// thread count and the input registry, so no later test sees them.
class test_dir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    std::string path;                                 // the directory
    std::string file(const std::string& name) const;  // path + "/" + name
    // Whole log / error file, without the lines that begin each run.
    std::string log_text() const;
    std::string err_text() const;

private:
    struct saved_variable {
        const char* name;
        bool set;
        std::string value;
    };
    filter_param saved_param_;
    std::vector<saved_variable> saved_env_;
    std::string saved_cwd_;
    int saved_threads_ = 0;
};

// text without the "==== trov_filter run" lines a program run begins its
// log and error files with.
std::string without_run_lines(const std::string& text);

// Puts Fparam back as it was when it goes out of scope: for a test without
// test_dir that changes it.
class scoped_param {
public:
    scoped_param() : saved_(Fparam) {}
    ~scoped_param() { Fparam = saved_; }
    scoped_param(const scoped_param&) = delete;
    scoped_param& operator=(const scoped_param&) = delete;

private:
    filter_param saved_;
};

// Copies value into a text field of Fparam; the test fails when it does not
// fit (snprintf would cut it short without a word).
void set_text(char (&field)[k_text_len], const std::string& value);

// Times part occurs in text, overlapping occurrences included.
size_t count_of(const std::string& text, const std::string& part);

// Runs draw() with standard error on a pseudo terminal; what it showed there.
// Fails the test when no terminal can be had.
std::string on_terminal(const std::function<void()>& draw);

// Random meshes. Nodes on a coarse lattice in [0, 4]^3 (the box), so that
// many sit on cutting planes.
void lattice_nodes(mesh_model& m, std::mt19937& rng, int64_t nnodes);
// nelements elements over m.m_nnodes nodes, all of the given type or, with
// k_mixed_types, of random types. Local elements keep their corners within
// 3 numbers of the first (short node lists, spread over the node numbers);
// the others name any nodes. m_elemcoms is left to the caller.
constexpr int k_mixed_types = -1;
void random_elements(mesh_model& m, std::mt19937& rng, int64_t nelements, int type, bool local);

// Builds the tree of n_layer levels over m's box and the arrays the driver
// allocates before a distribution.
void prepare_partition(mesh_model& m, int64_t n_layer);

// Writes text (or bytes) to a file, replacing it.
void write_text(const std::string& path, const std::string& text);
void write_bytes(const std::string& path, const model_array<uint8_t>& bytes);

// Whole file contents; empty when the file is missing.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Runs a shell command line; returns its exit status (0..255), or -1 when it
// did not exit normally.
int run_command(const std::string& command);

// The names in a folder (not "." and ".."), sorted.
std::vector<std::string> list_dir(const std::string& dir);

// One conversion as the identity table records it: "<name> <status>", then a
// line per output file, by name: its size and FNV-1a 64-bit checksum.
std::string describe_output(const std::string& name, int status, const std::string& out);

// The identity table's blocks by case name.
std::map<std::string, std::string> read_golden(const std::string& text);

// Builds binary fixtures: Fortran-style records with 4-byte length markers, or
// bare. Little-endian unless big is set.
class record_writer {
public:
    explicit record_writer(bool markers = false, bool big = false) : markers_(markers), big_(big) {}
    record_writer& begin();  // starts a record (no-op without markers)
    record_writer& end();    // ends it
    record_writer& text(const std::string& s, size_t width);  // padded with blanks
    record_writer& raw(const void* data, size_t n);
    record_writer& i8(int8_t v) { return put(&v, 1); }
    record_writer& i32(int32_t v) { return put(&v, 4); }
    record_writer& i64(int64_t v) { return put(&v, 8); }
    record_writer& f32(float v) { return put(&v, 4); }
    record_writer& f64(double v) { return put(&v, 8); }
    const model_array<uint8_t>& bytes() const { return bytes_; }
    void save(const std::string& path) const { write_bytes(path, bytes_); }

private:
    record_writer& put(const void* v, size_t n);
    bool markers_;
    bool big_;
    model_array<uint8_t> bytes_;
    size_t record_start_ = 0;
};

// Reads a little-endian array from a file.
template <typename T>
model_array<T> read_array(const std::string& path) {
    std::string s = read_file(path);
    model_array<T> v(s.size() / sizeof(T));
    if (!v.empty())
        std::memcpy(v.data(), s.data(), v.size() * sizeof(T));
    return v;
}
