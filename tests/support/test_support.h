#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "filter/core/filter_model.h"
#include "filter/partition/filter_partition.h"

// A fresh temporary directory per test. It also points FILTER_ERRFILE and
// FILTER_LOGFILE into itself and resets Fparam to its defaults.
class test_dir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    std::string path;                            // the directory
    std::string file(const std::string& name) const;  // path + "/" + name
    std::string log_text() const;                // whole log file
    std::string err_text() const;                // whole error file
};

// Builds the tree of n_layer levels over m's box and the arrays the driver
// allocates before a distribution.
void prepare_partition(mesh_model& m, int64_t n_layer);

// The mesh form Fparam names (struct_grid, ndim, dim1..dim3,
// mult_element_type), as the driver makes it.
mesh_form form_of_param();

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
