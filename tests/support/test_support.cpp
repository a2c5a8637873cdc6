#include "tests/support/test_support.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/partition/filter_octree.h"
#include "filter/core/filter_param.h"

void test_dir::SetUp() {
    char tmpl[] = "/tmp/trov_test_XXXXXX";
    char* made = mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    path = made;
    setenv("FILTER_ERRFILE", file("err").c_str(), 1);
    setenv("FILTER_LOGFILE", file("log").c_str(), 1);
    set_default_param();
    // Inputs an earlier test registered may share an inode with a new file.
    forget_inputs();
    seal_inputs(false);
}

void test_dir::TearDown() {
    close_logs();
    if (!path.empty() && !HasFailure())
        run_command("rm -rf '" + path + "'");
}

std::string test_dir::file(const std::string& name) const {
    return path + "/" + name;
}

std::string test_dir::log_text() const {
    return read_file(file("log.0000"));
}

std::string test_dir::err_text() const {
    return read_file(file("err.0000"));
}

mesh_form form_of_param() {
    mesh_form form;
    form.grid = Fparam.struct_grid != 0;
    form.planar = Fparam.ndim == 2;
    form.dims[0] = Fparam.dim1;
    form.dims[1] = Fparam.dim2;
    form.dims[2] = Fparam.dim3;
    form.mixed = Fparam.mult_element_type != 0;
    return form;
}

void prepare_partition(mesh_model& m, int64_t n_layer) {
    Fparam.n_layer = n_layer;
    m.m_nvolumes = 1 << (3 * n_layer);
    ASSERT_EQ(create_tree_struct(n_layer, m.min, m.max, m.m_tree_size, m.m_tree), 0);
    m.m_octree.assign(m.m_nelements, 0);
    m.m_elems_per_subvolume.assign(m.m_nvolumes, 0);
}

void write_text(const std::string& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

void write_bytes(const std::string& p, const model_array<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

int run_command(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

record_writer& record_writer::begin() {
    if (markers_) {
        record_start_ = bytes_.size();
        i32(0);
    }
    return *this;
}

record_writer& record_writer::end() {
    if (markers_) {
        int32_t n = static_cast<int32_t>(bytes_.size() - record_start_ - 4);
        i32(n);
        uint8_t b[4];
        std::memcpy(b, &n, 4);
        if (big_)
            std::swap(b[0], b[3]), std::swap(b[1], b[2]);
        std::memcpy(&bytes_[record_start_], b, 4);
    }
    return *this;
}

record_writer& record_writer::text(const std::string& s, size_t width) {
    std::string t = s.substr(0, width);
    t.resize(width, ' ');
    bytes_.insert(bytes_.end(), t.begin(), t.end());
    return *this;
}

record_writer& record_writer::raw(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
    return *this;
}

record_writer& record_writer::put(const void* v, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(v);
    size_t at = bytes_.size();
    bytes_.insert(bytes_.end(), p, p + n);
    if (big_)
        for (size_t i = 0; i < n / 2; ++i)
            std::swap(bytes_[at + i], bytes_[at + n - 1 - i]);
    return *this;
}

namespace {

// FNV-1a, 64 bits: enough to tell outputs apart, no library needed.
uint64_t checksum(const std::string& bytes) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string describe_output(const std::string& name, int status, const std::string& out) {
    std::ostringstream s;
    s << name << " " << status << "\n";
    for (const std::string& f : list_dir(out)) {
        const std::string bytes = read_file(out + "/" + f);
        char line[96];
        std::snprintf(line, sizeof line, "%zu %016llx", bytes.size(),
                      static_cast<unsigned long long>(checksum(bytes)));
        s << "  " << f << " " << line << "\n";
    }
    return s.str();
}

std::map<std::string, std::string> read_golden(const std::string& text) {
    std::map<std::string, std::string> blocks;
    std::istringstream in(text);
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] != ' ')
            name = line.substr(0, line.find(' '));
        blocks[name] += line + "\n";
    }
    return blocks;
}
