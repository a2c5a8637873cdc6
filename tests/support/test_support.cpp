#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <omp.h>
#include <poll.h>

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
    saved_param_ = Fparam;
    saved_env_.clear();
    for (const char* name : {"FILTER_ERRFILE", "FILTER_LOGFILE"}) {
        const char* value = std::getenv(name);
        saved_env_.push_back({name, value != nullptr, value != nullptr ? value : ""});
    }
    char cwd[4096];
    saved_cwd_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    saved_threads_ = omp_get_max_threads();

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
    forget_inputs();
    seal_inputs(false);
    // A test that failed half-way may not have put these back itself.
    if (omp_get_max_threads() != saved_threads_)
        omp_set_num_threads(saved_threads_);
    if (!saved_cwd_.empty() && chdir(saved_cwd_.c_str()) != 0)
        ADD_FAILURE() << "can not return to " << saved_cwd_;
    for (const saved_variable& v : saved_env_) {
        if (v.set)
            setenv(v.name, v.value.c_str(), 1);
        else
            unsetenv(v.name);
    }
    Fparam = saved_param_;
    if (!path.empty() && !HasFailure())
        run_command("rm -rf '" + path + "'");
}

std::string test_dir::file(const std::string& name) const {
    return path + "/" + name;
}

std::string test_dir::log_text() const {
    return without_run_lines(read_file(file("log.0000")));
}

std::string test_dir::err_text() const {
    return without_run_lines(read_file(file("err.0000")));
}

std::string without_run_lines(const std::string& text) {
    const std::string mark = "==== trov_filter run ";
    std::string kept;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(begin, mark.size(), mark) != 0)
            kept.append(text, begin, end - begin);
        begin = end;
    }
    return kept;
}

void set_text(char (&field)[k_text_len], const std::string& value) {
    ASSERT_LT(value.size(), static_cast<size_t>(k_text_len));
    std::memcpy(field, value.c_str(), value.size() + 1);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::string on_terminal(const std::function<void()>& draw) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0)
            close(master);
        ADD_FAILURE() << "no pseudo terminal";
        return "";
    }
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    int saved = slave < 0 ? -1 : dup(STDERR_FILENO);
    if (saved < 0) {
        if (slave >= 0)
            close(slave);
        close(master);
        ADD_FAILURE() << "can not open the pseudo terminal";
        return "";
    }
    std::fflush(stderr);
    dup2(slave, STDERR_FILENO);
    draw();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(slave);
    std::string out;
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
        ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    return out;
}

void lattice_nodes(mesh_model& m, std::mt19937& rng, int64_t nnodes) {
    m.m_nnodes = nnodes;
    m.m_coords.resize(3 * nnodes);
    std::uniform_int_distribution<int> step(0, 16);
    for (float& c : m.m_coords)
        c = static_cast<float>(step(rng)) / 4.0f;
    for (int a = 0; a < 3; ++a) {
        m.min[a] = 0.0f;
        m.max[a] = 4.0f;
    }
}

namespace {

int32_t pick_node(std::mt19937& rng, int64_t nnodes, int32_t first, bool local) {
    if (!local || first == 0)
        return static_cast<int32_t>(std::uniform_int_distribution<int64_t>(1, nnodes)(rng));
    int64_t q = first + std::uniform_int_distribution<int>(-3, 3)(rng);
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(q, 1), nnodes));
}

}  // namespace

void random_elements(mesh_model& m, std::mt19937& rng, int64_t nelements, int type, bool local) {
    m.m_nelements = nelements;
    m.m_connections.clear();
    m.m_elemtypes.clear();
    for (int64_t e = 0; e < nelements; ++e) {
        const int t = type == k_mixed_types ? std::uniform_int_distribution<int>(0, 14)(rng) : type;
        m.m_elemtypes.push_back(static_cast<int8_t>(t));
        int32_t first = 0;
        for (int j = 0; j < nodes_per_element[t]; ++j) {
            int32_t q = pick_node(rng, m.m_nnodes, first, local);
            if (j == 0)
                first = q;
            m.m_connections.push_back(q);
        }
    }
    m.m_connectsize = static_cast<int64_t>(m.m_connections.size());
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
