// Exodus II files, read through the netCDF library (classic, 64-bit offset,
// CDF-5 and netCDF-4 forms), opened when the first file is read. What is
// read, by netCDF dimension and variable:
//
//   num_dim, num_nodes, num_elem, num_el_blk          sizes (absent: 0; num_dim 3)
//   time_step (the record dimension), time_whole(time_step)   the time values
//   coordx, coordy, coordz (num_nodes), or coord(num_dim, num_nodes)
//   per block i = 1..num_el_blk: num_el_in_blk<i>, num_nod_per_el<i>,
//     connect<i>(num_el_in_blk<i>, num_nod_per_el<i>), 1-based node numbers,
//     its attribute elem_type the topology; eb_prop1(num_el_blk) the block ids
//   num_nod_var, name_nod_var(num_nod_var, len), vals_nod_var<j>(time_step, num_nodes),
//     or the old vals_nod_var(time_step, num_nod_var, num_nodes)
//   num_elem_var, name_elem_var(num_elem_var, len), elem_var_tab(num_el_blk, num_elem_var),
//     vals_elem_var<j>eb<i>(time_step, num_el_in_blk<i>)
//
// A block without elements has no num_el_in_blk<i> (a classic-form dimension
// of length 0 would be the record dimension) and no connectivity. Global
// variables, sets, maps, attributes and edge and face blocks are not read.
//
// The library is not thread-safe, even on separate files: its calls stay on
// one thread, and the members of a decomposed set are read one after another.
#include "filter/exodus/filter_exodus_file.h"

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/exodus/filter_netcdf_api.h"
#include "filter/exodus/filter_netcdf_layout.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

namespace {

// Longest name and topology texts taken; longer ones are damage.
constexpr size_t k_max_text = 4096;
// Most nodes per element taken (HEX27 has 27; Bezier and higher-order
// elements a few dozen).
constexpr int64_t k_max_nodes_per_element = 256;
// A netCDF-4 file is compressed, so its size bounds its arrays only loosely:
// deflate packs at most about 1032 bytes into one.
constexpr int64_t k_max_ratio = 1032;

struct nc_handle {
    const netcdf_api& nc;
    int id = -1;
    explicit nc_handle(const netcdf_api& api) : nc(api) {}
    nc_handle(const nc_handle&) = delete;
    nc_handle& operator=(const nc_handle&) = delete;
    ~nc_handle() {
        if (id >= 0)
            nc.close(id);
    }
};

// What one read of a file needs about it besides the mesh.
struct file_context {
    const netcdf_api& nc;
    const std::string& path;
    int ncid;
    const exodus_piece& piece;
};

// A numbered name: prefix followed by i ("connect" 3: "connect3").
std::string block_name(const char* prefix, int i) {
    return prefix + std::to_string(i);
}

std::string element_var_name(int v, int b) {
    return "vals_elem_var" + std::to_string(v) + "eb" + std::to_string(b);
}

// Length of dimension name; present false (length 0) when there is none.
int dimension(const file_context& f, const char* name, int64_t& length, bool* present = nullptr) {
    int dimid = -1;
    length = 0;
    if (present)
        *present = false;
    if (f.nc.inq_dimid(f.ncid, name, &dimid) != NC_NOERR)
        return 0;
    size_t len = 0;
    const int rc = f.nc.inq_dimlen(f.ncid, dimid, &len);
    if (rc != NC_NOERR) {
        log_message(LOG_ERROR, "%s: can not read dimension %s: %s\n", f.path.c_str(), name, f.nc.strerror(rc));
        return 255;
    }
    if (len > static_cast<size_t>(INT64_MAX / 16)) {
        log_message(LOG_ERROR, "%s: dimension %s of %zu is beyond any file.\n", f.path.c_str(), name, len);
        return 255;
    }
    length = static_cast<int64_t>(len);
    if (present)
        *present = true;
    return 0;
}

// The variable's id when it exists with exactly the lengths given (a length
// of -1 takes any); -1 when it is absent. 255 after a message when its shape
// differs.
int find_variable(const file_context& f, const std::string& name, const std::vector<int64_t>& lengths, int& varid) {
    varid = -1;
    int id = -1;
    if (f.nc.inq_varid(f.ncid, name.c_str(), &id) != NC_NOERR)
        return 0;
    int ndims = 0;
    int dimids[NC_MAX_VAR_DIMS];
    if (f.nc.inq_varndims(f.ncid, id, &ndims) != NC_NOERR || ndims > NC_MAX_VAR_DIMS ||
        f.nc.inq_vardimid(f.ncid, id, dimids) != NC_NOERR) {
        log_message(LOG_ERROR, "%s: can not read the dimensions of variable %s.\n", f.path.c_str(), name.c_str());
        return 255;
    }
    std::string have, want;
    bool same = static_cast<size_t>(ndims) == lengths.size();
    for (int d = 0; d < ndims; ++d) {
        size_t len = 0;
        f.nc.inq_dimlen(f.ncid, dimids[d], &len);
        have += (d ? ", " : "") + std::to_string(len);
        if (same && lengths[d] >= 0 && static_cast<int64_t>(len) != lengths[d])
            same = false;
    }
    for (size_t d = 0; d < lengths.size(); ++d)
        want += (d ? ", " : "") + (lengths[d] < 0 ? std::string("any") : std::to_string(lengths[d]));
    if (!same) {
        log_message(LOG_ERROR, "%s: variable %s has dimensions (%s) where (%s) belong.\n", f.path.c_str(), name.c_str(),
                    have.c_str(), want.c_str());
        return 255;
    }
    varid = id;
    return 0;
}

// Like find_variable, but the variable must be there.
int need_variable(const file_context& f, const std::string& name, const std::vector<int64_t>& lengths, int& varid) {
    if (find_variable(f, name, lengths, varid) != 0)
        return 255;
    if (varid < 0) {
        log_message(LOG_ERROR, "%s: variable %s is missing.\n", f.path.c_str(), name.c_str());
        return 255;
    }
    return 0;
}

// For the netCDF-4 form, whose data the classic layout check does not
// cover: count values of bytes each must fit what the file can hold.
int check_fits(const file_context& f, const std::string& name, int64_t count, int64_t bytes) {
    if (f.piece.classic)
        return 0;
    const int64_t limit = f.piece.file_size * k_max_ratio + (int64_t{1} << 20);
    if (count > limit / bytes) {
        log_message(LOG_ERROR, "%s: variable %s of %lld values is more than a file of %lld bytes holds.\n",
                    f.path.c_str(), name.c_str(), static_cast<long long>(count),
                    static_cast<long long>(f.piece.file_size));
        return 255;
    }
    return 0;
}

int library_error(const file_context& f, const std::string& name, int rc) {
    if (rc == NC_ERANGE)
        log_message(LOG_ERROR, "%s: variable %s holds values beyond the range of float.\n", f.path.c_str(),
                    name.c_str());
    else
        log_message(LOG_ERROR, "%s: can not read variable %s: %s\n", f.path.c_str(), name.c_str(), f.nc.strerror(rc));
    return 255;
}

// A text attribute (empty when absent); 255 when it is no text or too long.
int text_attribute(const file_context& f, int varid, const char* attr, const std::string& owner, std::string& out) {
    out.clear();
    nc_type type = NC_NAT;
    size_t len = 0;
    if (f.nc.inq_att(f.ncid, varid, attr, &type, &len) != NC_NOERR)
        return 0;
    if (type != NC_CHAR || len > k_max_text) {
        log_message(LOG_ERROR, "%s: attribute %s of %s is no text of at most %zu characters.\n", f.path.c_str(), attr,
                    owner.c_str(), k_max_text);
        return 255;
    }
    std::string s(len, '\0');
    if (len > 0 && f.nc.get_att_text(f.ncid, varid, attr, &s[0]) != NC_NOERR) {
        log_message(LOG_ERROR, "%s: can not read attribute %s of %s.\n", f.path.c_str(), attr, owner.c_str());
        return 255;
    }
    s.resize(std::strlen(s.c_str()));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n'))
        s.pop_back();
    out = s;
    return 0;
}

// The names in var(count, len): one per row, to its first NUL, trailing
// blanks dropped.
int read_names(const file_context& f, const char* var, int64_t count, std::vector<std::string>& names) {
    names.clear();
    if (count == 0)
        return 0;
    int varid = -1;
    if (need_variable(f, var, {count, -1}, varid) != 0)
        return 255;
    int dimids[2];
    size_t len = 0;
    f.nc.inq_vardimid(f.ncid, varid, dimids);
    f.nc.inq_dimlen(f.ncid, dimids[1], &len);
    if (len == 0 || len > k_max_text) {
        log_message(LOG_ERROR, "%s: the names of %s are %zu characters long, not 1 to %zu.\n", f.path.c_str(), var, len,
                    k_max_text);
        return 255;
    }
    std::vector<char> text;
    if (check_fits(f, var, count, static_cast<int64_t>(len)) != 0 ||
        !try_alloc([&] { text.assign(static_cast<size_t>(count) * len, '\0'); })) {
        log_message(LOG_ERROR, "can not allocate memory(%s).\n", var);
        return 255;
    }
    const int rc = f.nc.get_var_text(f.ncid, varid, text.data());
    if (rc != NC_NOERR)
        return library_error(f, var, rc);
    for (int64_t i = 0; i < count; ++i) {
        const char* row = text.data() + i * static_cast<int64_t>(len);
        std::string s(row, strnlen(row, len));
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        names.push_back(s);
    }
    return 0;
}

int read_coordinates(const file_context& f, exodus_mesh& out) {
    const int64_t n = out.nnodes;
    if (n == 0)
        return 0;
    // The variables first: the node count alone bounds nothing.
    const char* names[3] = {"coordx", "coordy", "coordz"};
    int ids[3] = {-1, -1, -1};
    int combined = -1;
    if (find_variable(f, "coord", {out.ndim, n}, combined) != 0)
        return 255;
    for (int a = 0; a < out.ndim && combined < 0; ++a) {
        if (need_variable(f, names[a], {n}, ids[a]) != 0)
            return 255;
    }
    model_array<float> axis;
    if (check_fits(f, "coordinates", n, 4 * out.ndim) != 0 || !try_alloc([&] {
            out.coords.assign(static_cast<size_t>(3 * n), 0.0f);
            axis.resize(static_cast<size_t>(combined >= 0 ? out.ndim * n : n));
        })) {
        log_message(LOG_ERROR, "can not allocate memory(coords).\n");
        return 255;
    }
    if (combined >= 0) {
        const int rc = f.nc.get_var_float(f.ncid, combined, axis.data());
        if (rc != NC_NOERR)
            return library_error(f, "coord", rc);
    }
    for (int a = 0; a < out.ndim; ++a) {
        const float* from = axis.data() + (combined >= 0 ? a * n : 0);
        if (combined < 0) {
            const int rc = f.nc.get_var_float(f.ncid, ids[a], axis.data());
            if (rc != NC_NOERR)
                return library_error(f, names[a], rc);
        }
        float* to = out.coords.data();
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < n; ++i)
            to[3 * i + a] = from[i];
    }
    return 0;
}

// The blocks' sizes, topologies, ids and connectivity.
int read_blocks(const file_context& f, int64_t nblocks, exodus_mesh& out) {
    std::vector<long long> ids(static_cast<size_t>(nblocks));
    int varid = -1;
    if (find_variable(f, "eb_prop1", {nblocks}, varid) != 0)
        return 255;
    if (varid >= 0 && nblocks > 0) {
        const int rc = f.nc.get_var_longlong(f.ncid, varid, ids.data());
        if (rc != NC_NOERR)
            return library_error(f, "eb_prop1", rc);
    } else {
        for (int64_t b = 0; b < nblocks; ++b)
            ids[b] = b + 1;
    }
    int64_t total = 0;
    for (int64_t b = 0; b < nblocks; ++b) {
        const int i = static_cast<int>(b + 1);
        exodus_block block;
        block.id = ids[b];
        block.index = i;
        block.piece = static_cast<int32_t>(out.pieces.size() - 1);
        bool present = false;
        if (dimension(f, block_name("num_el_in_blk", i).c_str(), block.nelements, &present) != 0)
            return 255;
        const std::string connect = block_name("connect", i);
        if (f.nc.inq_varid(f.ncid, connect.c_str(), &varid) == NC_NOERR &&
            text_attribute(f, varid, "elem_type", connect, block.topology) != 0)
            return 255;
        if (block.nelements == 0) {
            out.blocks.push_back(std::move(block));
            continue;
        }
        if (dimension(f, block_name("num_nod_per_el", i).c_str(), block.nodes_per_element) != 0)
            return 255;
        const int64_t npe = block.nodes_per_element;
        if (npe < 1 || npe > k_max_nodes_per_element) {
            log_message(LOG_ERROR, "%s: block %lld has %lld nodes per element, not 1 to %lld.\n", f.path.c_str(),
                        static_cast<long long>(block.id), static_cast<long long>(npe),
                        static_cast<long long>(k_max_nodes_per_element));
            return 255;
        }
        if (block.nelements > out.nelements - total) {
            log_message(LOG_ERROR, "%s: the blocks hold more elements than num_elem (%lld).\n", f.path.c_str(),
                        static_cast<long long>(out.nelements));
            return 255;
        }
        total += block.nelements;
        if (need_variable(f, connect, {block.nelements, npe}, varid) != 0)
            return 255;
        const int64_t n = block.nelements * npe;
        if (check_fits(f, connect, n, 4) != 0 ||
            !try_alloc([&] { block.connectivity.resize(static_cast<size_t>(n)); })) {
            log_message(LOG_ERROR, "can not allocate memory(%s).\n", connect.c_str());
            return 255;
        }
        static_assert(sizeof(long long) == sizeof(int64_t), "the library's 64-bit integers");
        const int rc = f.nc.get_var_longlong(f.ncid, varid, reinterpret_cast<long long*>(block.connectivity.data()));
        if (rc != NC_NOERR)
            return library_error(f, connect, rc);
        // The first entry outside 1..num_nodes, if any.
        const int64_t* c = block.connectivity.data();
        const int64_t nnodes = f.piece.nnodes;
        int64_t first_bad = n;
#pragma omp parallel for schedule(static) reduction(min : first_bad)
        for (int64_t k = 0; k < n; ++k) {
            if ((c[k] < 1 || c[k] > nnodes) && k < first_bad)
                first_bad = k;
        }
        if (first_bad < n) {
            log_message(LOG_ERROR, "%s: element %lld of block %lld names node %lld, beyond the %lld nodes.\n",
                        f.path.c_str(), static_cast<long long>(first_bad / npe + 1), static_cast<long long>(block.id),
                        static_cast<long long>(c[first_bad]), static_cast<long long>(nnodes));
            return 255;
        }
        out.blocks.push_back(std::move(block));
    }
    if (total != out.nelements) {
        log_message(LOG_ERROR, "%s: the blocks hold %lld elements, num_elem says %lld.\n", f.path.c_str(),
                    static_cast<long long>(total), static_cast<long long>(out.nelements));
        return 255;
    }
    return 0;
}

// Names, storage form and truth table of the variables; the value arrays
// must all be there with the sizes of the mesh.
int read_variables(const file_context& f, int64_t nsteps, exodus_mesh& out, exodus_piece& piece) {
    int64_t nnodal = 0, nelem = 0;
    if (dimension(f, "num_nod_var", nnodal) != 0 || dimension(f, "num_elem_var", nelem) != 0)
        return 255;
    if (nnodal > INT32_MAX || nelem > INT32_MAX / 2) {
        log_message(LOG_ERROR, "%s: %lld nodal and %lld element variables are more than a file holds.\n",
                    f.path.c_str(), static_cast<long long>(nnodal), static_cast<long long>(nelem));
        return 255;
    }
    if (read_names(f, "name_nod_var", nnodal, out.nodal_names) != 0 ||
        read_names(f, "name_elem_var", nelem, out.element_names) != 0)
        return 255;

    int nvars = 0;
    if (f.nc.inq_nvars(f.ncid, &nvars) != NC_NOERR) {
        log_message(LOG_ERROR, "%s: can not list the variables.\n", f.path.c_str());
        return 255;
    }
    int varid = -1;
    if (nnodal > 0) {
        if (find_variable(f, "vals_nod_var", {nsteps, nnodal, out.nnodes}, varid) != 0)
            return 255;
        piece.combined_nodal = varid >= 0;
        if (!piece.combined_nodal && nnodal > nvars) {
            log_message(LOG_ERROR, "%s: %lld nodal variables are announced, the file holds %d variables.\n",
                        f.path.c_str(), static_cast<long long>(nnodal), nvars);
            return 255;
        }
        for (int64_t j = 0; j < nnodal && !piece.combined_nodal; ++j) {
            if (need_variable(f, block_name("vals_nod_var", static_cast<int>(j + 1)), {nsteps, out.nnodes}, varid) != 0)
                return 255;
        }
    }

    const int64_t nblocks = static_cast<int64_t>(out.blocks.size());
    out.truth.clear();
    if (nelem == 0 || nblocks == 0) {
        out.truth.assign(static_cast<size_t>(nblocks * nelem), 0);
        return 0;
    }
    // The table takes 4 bytes per entry where it is stored; without it no
    // more than a file's share of entries is believable either.
    if (nelem > (piece.file_size * k_max_ratio + (int64_t{1} << 20)) / nblocks) {
        log_message(LOG_ERROR, "%s: %lld blocks by %lld element variables are more than the file holds.\n",
                    f.path.c_str(), static_cast<long long>(nblocks), static_cast<long long>(nelem));
        return 255;
    }
    // The file's vals_elem_var<v>eb<b>, by (v, b), from one pass over its
    // variables: a table of many entries is checked without a lookup each.
    std::map<std::pair<int64_t, int64_t>, int> stored;
    for (int id = 0; id < nvars; ++id) {
        char name[NC_MAX_NAME + 1] = {};
        long long v = 0, b = 0;
        int used = 0;
        if (f.nc.inq_varname(f.ncid, id, name) == NC_NOERR &&
            std::sscanf(name, "vals_elem_var%lldeb%lld%n", &v, &b, &used) == 2 && name[used] == '\0' && v >= 1 &&
            v <= nelem && b >= 1 && b <= nblocks)
            stored[{v - 1, b - 1}] = id;
    }
    if (!try_alloc([&] { out.truth.assign(static_cast<size_t>(nblocks * nelem), 0); })) {
        log_message(LOG_ERROR, "can not allocate memory(truth table).\n");
        return 255;
    }
    // elem_var_tab must be num_el_blk x num_elem_var whatever its dimensions are called.
    int tabid = -1;
    if (f.nc.inq_varid(f.ncid, "elem_var_tab", &tabid) == NC_NOERR) {
        int ndims = 0, dimids[2];
        size_t rows = 0, columns = 0;
        if (f.nc.inq_varndims(f.ncid, tabid, &ndims) != NC_NOERR || ndims != 2 ||
            f.nc.inq_vardimid(f.ncid, tabid, dimids) != NC_NOERR ||
            f.nc.inq_dimlen(f.ncid, dimids[0], &rows) != NC_NOERR ||
            f.nc.inq_dimlen(f.ncid, dimids[1], &columns) != NC_NOERR || rows != static_cast<size_t>(nblocks) ||
            columns != static_cast<size_t>(nelem)) {
            log_message(LOG_ERROR, "%s: the truth table elem_var_tab is not %lld blocks by %lld variables.\n",
                        f.path.c_str(), static_cast<long long>(nblocks), static_cast<long long>(nelem));
            return 255;
        }
        std::vector<int> tab;
        if (!try_alloc([&] { tab.resize(static_cast<size_t>(nblocks * nelem)); })) {
            log_message(LOG_ERROR, "can not allocate memory(truth table).\n");
            return 255;
        }
        const int rc = f.nc.get_var_int(f.ncid, tabid, tab.data());
        if (rc != NC_NOERR)
            return library_error(f, "elem_var_tab", rc);
        for (int64_t b = 0; b < nblocks; ++b) {
            if (out.blocks[b].nelements == 0)
                continue;
            for (int64_t v = 0; v < nelem; ++v) {
                if (tab[b * nelem + v] == 0)
                    continue;
                if (stored.find({v, b}) == stored.end()) {
                    log_message(LOG_ERROR, "%s: the truth table says block %lld stores %s, but %s is missing.\n",
                                f.path.c_str(), static_cast<long long>(out.blocks[b].id), out.element_names[v].c_str(),
                                element_var_name(int(v + 1), int(b + 1)).c_str());
                    return 255;
                }
                out.truth[b * nelem + v] = 1;
            }
        }
    } else {
        for (const auto& kv : stored) {
            if (out.blocks[kv.first.second].nelements > 0)
                out.truth[kv.first.second * nelem + kv.first.first] = 1;
        }
    }
    // Every variable stored must hold every step of its block.
    for (const auto& kv : stored) {
        const int64_t v = kv.first.first, b = kv.first.second;
        if (!out.truth[b * nelem + v])
            continue;
        if (find_variable(f, element_var_name(int(v + 1), int(b + 1)), {nsteps, out.blocks[b].nelements}, varid) != 0)
            return 255;
    }
    return 0;
}

int read_times(const file_context& f, int64_t nsteps, exodus_mesh& out) {
    out.times.clear();
    if (nsteps == 0)
        return 0;
    int varid = -1;
    if (find_variable(f, "time_whole", {nsteps}, varid) != 0)
        return 255;
    if (varid < 0) {
        log_message(LOG_ERROR, "%s: %lld time steps are announced, but time_whole is missing.\n", f.path.c_str(),
                    static_cast<long long>(nsteps));
        return 255;
    }
    if (check_fits(f, "time_whole", nsteps, 8) != 0 ||
        !try_alloc([&] { out.times.assign(static_cast<size_t>(nsteps), 0.0); })) {
        log_message(LOG_ERROR, "can not allocate memory(times).\n");
        return 255;
    }
    const int rc = f.nc.get_var_double(f.ncid, varid, out.times.data());
    if (rc != NC_NOERR)
        return library_error(f, "time_whole", rc);
    // A record the writer never wrote reads as the fill value: a step the
    // file announces (another variable has more records) but does not hold.
    int no_fill = 1;
    double fill = 0.0;
    if (f.nc.inq_var_fill(f.ncid, varid, &no_fill, &fill) == NC_NOERR && !no_fill) {
        for (int64_t s = 0; s < nsteps; ++s) {
            if (out.times[s] == fill) {
                log_message(LOG_ERROR, "%s: time step %lld of %lld is announced, but its time was never written.\n",
                            f.path.c_str(), static_cast<long long>(s + 1), static_cast<long long>(nsteps));
                return 255;
            }
        }
    }
    return 0;
}

// netCDF-4 files are read by HDF5, which is not hardened against damaged
// files: a damaged link table makes it free a wild pointer while the file is
// opened. A child process opens such a file first, walks its metadata and
// reads a value of every variable; the file is read here only when the
// child came through. 0, or 255 after a message.
int probe_in_child(const netcdf_api& nc, const std::string& path) {
    const pid_t child = fork();
    if (child < 0)
        return 0;  // no probe to be had: read it as it is
    if (child == 0) {
        alarm(60);  // a library that loops on the file ends with the child
        int ncid = -1, nvars = 0;
        if (nc.open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR || nc.inq_nvars(ncid, &nvars) != NC_NOERR)
            _exit(0);  // the parent's own open reports it
        for (int id = 0; id < nvars; ++id) {
            int ndims = 0, natts = 0, dimids[NC_MAX_VAR_DIMS];
            nc_type type = NC_NAT;
            char name[NC_MAX_NAME + 1];
            if (nc.inq_var(ncid, id, name, &type, &ndims, nullptr, &natts) != NC_NOERR || ndims > NC_MAX_VAR_DIMS ||
                nc.inq_vardimid(ncid, id, dimids) != NC_NOERR)
                continue;
            for (int a = 0; a < natts; ++a) {
                nc_type atype = NC_NAT;
                size_t alen = 0;
                if (nc.inq_attname(ncid, id, a, name) == NC_NOERR)
                    nc.inq_att(ncid, id, name, &atype, &alen);
            }
            size_t index[NC_MAX_VAR_DIMS] = {};
            bool empty = false;
            for (int d = 0; d < ndims; ++d) {
                size_t len = 0;
                empty = empty || nc.inq_dimlen(ncid, dimids[d], &len) != NC_NOERR || len == 0;
            }
            unsigned char value[64];
            if (!empty && type >= NC_BYTE && type <= NC_UINT64)
                nc.get_var1(ncid, id, index, value);
        }
        nc.close(ncid);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return 0;
    }
    if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) {
        log_message(LOG_ERROR,
                    "%s: the netCDF-4 (HDF5) library fails on this file (%s %d): its HDF5 data is "
                    "damaged.\n",
                    path.c_str(), WIFSIGNALED(status) ? "signal" : "exit status",
                    WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        return 255;
    }
    return 0;
}

// Opens path with the library after the checks the library does not make.
int open_file(const std::string& path, exodus_piece& piece, nc_handle& file) {
    piece.path = path;
    // A FIFO or a folder is refused before the library could block on it;
    // the size bounds the classic forms' data.
    const int fd = open_input_fd(path.c_str());
    if (fd < 0) {
        log_message(LOG_ERROR, "can not open %s .\n", path.c_str());
        return 255;
    }
    struct stat st;
    unsigned char magic[4] = {};
    const bool sized = fstat(fd, &st) == 0;
    const bool has_magic = pread(fd, magic, 4, 0) == 4;
    close(fd);
    if (!sized) {
        log_message(LOG_ERROR, "can not open %s .\n", path.c_str());
        return 255;
    }
    piece.file_size = static_cast<int64_t>(st.st_size);
    // The library believes the lengths in a classic header and allocates
    // them before it looks at the file's size (gigabytes for a damaged
    // name length): such a header is checked against the file first.
    const bool classic_magic =
        has_magic && std::memcmp(magic, "CDF", 3) == 0 && (magic[3] == 1 || magic[3] == 2 || magic[3] == 5);
    if (classic_magic && check_netcdf_extent(path, piece.file_size) != 0)
        return 255;
    if (!classic_magic && piece.file_size > 0 && probe_in_child(file.nc, path) != 0)
        return 255;
    const int rc = file.nc.open(path.c_str(), NC_NOWRITE, &file.id);
    if (rc != NC_NOERR) {
        file.id = -1;
        log_message(LOG_ERROR, "%s: can not open as a netCDF file: %s\n", path.c_str(), file.nc.strerror(rc));
        return 255;
    }
    int format = 0;
    file.nc.inq_format(file.id, &format);
    piece.classic = format == NC_FORMAT_CLASSIC || format == NC_FORMAT_64BIT_OFFSET || format == NC_FORMAT_CDF5;
    if (piece.classic && !classic_magic) {
        log_message(LOG_ERROR, "%s: a classic netCDF file that does not begin as one.\n", path.c_str());
        return 255;
    }
    return 0;
}

// Reads one file into out, which holds the pieces read before it (their
// mesh is joined later).
int read_one_file(const netcdf_api& api, const std::string& path, exodus_mesh& out) {
    out.pieces.emplace_back();
    exodus_piece& piece = out.pieces.back();
    nc_handle nc(api);
    if (open_file(path, piece, nc) != 0)
        return 255;
    const file_context f{api, path, nc.id, piece};

    int64_t ndim = 0, nblocks = 0, nsteps = 0;
    bool has_dim = false;
    if (dimension(f, "num_dim", ndim, &has_dim) != 0 || dimension(f, "num_nodes", out.nnodes) != 0 ||
        dimension(f, "num_elem", out.nelements) != 0 || dimension(f, "num_el_blk", nblocks) != 0 ||
        dimension(f, "time_step", nsteps) != 0)
        return 255;
    if (!has_dim && out.nnodes == 0 && nblocks == 0) {
        log_message(LOG_ERROR, "%s: no Exodus II file (it has no num_dim, num_nodes or num_el_blk).\n", path.c_str());
        return 255;
    }
    if (!has_dim)
        ndim = 3;
    // The model numbers nodes and elements with 32-bit integers.
    if (ndim < 1 || ndim > 3 || out.nnodes > INT32_MAX || out.nelements > INT32_MAX || nblocks > INT32_MAX ||
        nsteps > INT32_MAX) {
        log_message(LOG_ERROR,
                    "%s: num_dim %lld, %lld nodes, %lld elements, %lld blocks, %lld steps: beyond what is read "
                    "(num_dim 1 to 3, the counts at most %d).\n",
                    path.c_str(), static_cast<long long>(ndim), static_cast<long long>(out.nnodes),
                    static_cast<long long>(out.nelements), static_cast<long long>(nblocks),
                    static_cast<long long>(nsteps), INT32_MAX);
        return 255;
    }
    // Exodus writes an id and a status of 4 bytes for every block, also for
    // blocks without elements (pieces of a decomposed set have many).
    if (nblocks > piece.file_size / 4) {
        log_message(LOG_ERROR, "%s: %lld blocks are more than a file of %lld bytes holds.\n", path.c_str(),
                    static_cast<long long>(nblocks), static_cast<long long>(piece.file_size));
        return 255;
    }
    out.ndim = static_cast<int32_t>(ndim);
    piece.nnodes = out.nnodes;
    piece.nblocks = static_cast<int32_t>(nblocks);
    if (text_attribute(f, NC_GLOBAL, "title", "the file", out.title) != 0 || read_coordinates(f, out) != 0 ||
        read_blocks(f, nblocks, out) != 0 || read_times(f, nsteps, out) != 0 ||
        read_variables(f, nsteps, out, piece) != 0)
        return 255;
    return 0;
}

// Appends piece p (read into part) to the set read so far in out.
int join_piece(exodus_mesh& part, exodus_mesh& out) {
    exodus_piece piece = part.pieces.back();
    if (out.pieces.empty()) {
        out = std::move(part);
        return 0;
    }
    const exodus_piece& first = out.pieces.front();
    const char* differs = nullptr;
    if (part.ndim != out.ndim)
        differs = "num_dim";
    else if (part.nodal_names != out.nodal_names)
        differs = "nodal variables";
    else if (part.element_names != out.element_names)
        differs = "element variables";
    else if (part.times != out.times)
        differs = "time values";
    if (differs) {
        log_message(LOG_ERROR, "%s: its %s differ from those of %s, the first member of its set.\n", piece.path.c_str(),
                    differs, first.path.c_str());
        return 255;
    }
    if (part.nnodes > INT32_MAX - out.nnodes || part.nelements > INT32_MAX - out.nelements) {
        log_message(LOG_ERROR, "%s: the set holds more than %d nodes or elements.\n", piece.path.c_str(), INT32_MAX);
        return 255;
    }
    piece.first_node = out.nnodes;
    piece.first_block = static_cast<int32_t>(out.blocks.size());
    piece.nblocks = static_cast<int32_t>(part.blocks.size());
    if (!try_alloc([&] {
            out.coords.insert(out.coords.end(), part.coords.begin(), part.coords.end());
            out.truth.insert(out.truth.end(), part.truth.begin(), part.truth.end());
        })) {
        log_message(LOG_ERROR, "can not allocate memory(coords).\n");
        return 255;
    }
    const int32_t index = static_cast<int32_t>(out.pieces.size());
    for (exodus_block& block : part.blocks) {
        block.piece = index;
        int64_t* c = block.connectivity.data();
        const int64_t n = static_cast<int64_t>(block.connectivity.size());
        const int64_t offset = out.nnodes;
#pragma omp parallel for schedule(static)
        for (int64_t k = 0; k < n; ++k)
            c[k] += offset;
        out.blocks.push_back(std::move(block));
    }
    out.nnodes += part.nnodes;
    out.nelements += part.nelements;
    out.pieces.push_back(piece);
    return 0;
}

bool all_digits(const std::string& s) {
    return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "NAME.R.r" into its parts; false when name has not that form.
bool split_member(const std::string& name, std::string& base, int& count, int& rank) {
    const size_t last = name.rfind('.');
    if (last == std::string::npos || last == 0)
        return false;
    const size_t second = name.rfind('.', last - 1);
    if (second == std::string::npos || second == 0)
        return false;
    const std::string r = name.substr(last + 1), n = name.substr(second + 1, last - second - 1);
    if (!all_digits(r) || !all_digits(n))
        return false;
    base = name.substr(0, second);
    count = std::atoi(n.c_str());
    rank = std::atoi(r.c_str());
    return count >= 1 && rank < count;
}

}  // namespace

int find_exodus_pieces(const std::string& path, std::vector<std::string>& pieces) {
    pieces.clear();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string base;
    int count = 0, rank = 0;
    const bool member = split_member(name, base, count, rank);
    struct stat st;
    if (!member) {
        if (stat(path.c_str(), &st) == 0) {
            pieces.push_back(path);
            return 0;
        }
        base = name;
        count = 0;
    }
    // The folder's members of sets named base: by piece count, each piece's file.
    std::map<int, std::map<int, std::string>> sets;
    DIR* d = opendir(dir.c_str());
    if (d) {
        while (const dirent* e = readdir(d)) {
            std::string b;
            int n = 0, r = 0;
            if (split_member(e->d_name, b, n, r) && b == base && (count == 0 || n == count)) {
                auto& set = sets[n];
                if (!set.emplace(r, e->d_name).second) {
                    log_message(LOG_ERROR, "%s: the folder holds piece %d of %s.%d twice (%s and %s).\n", path.c_str(),
                                r, base.c_str(), n, set[r].c_str(), e->d_name);
                    closedir(d);
                    return 255;
                }
            }
        }
        closedir(d);
    }
    if (sets.empty()) {
        // No set: the file itself, which the open will report as missing.
        pieces.push_back(path);
        return 0;
    }
    if (sets.size() > 1) {
        log_message(LOG_ERROR, "%s: the folder holds decomposed sets of %s in %d and in %d pieces; name a member.\n",
                    path.c_str(), base.c_str(), sets.begin()->first, sets.rbegin()->first);
        return 255;
    }
    const int n = sets.begin()->first;
    const auto& set = sets.begin()->second;
    for (int r = 0; r < n; ++r) {
        auto it = set.find(r);
        if (it == set.end()) {
            log_message(LOG_ERROR, "%s: piece %d of the decomposed set %s.%d.* is missing.\n", path.c_str(), r,
                        (prefix + base).c_str(), n);
            return 255;
        }
        pieces.push_back(prefix + it->second);
    }
    return 0;
}

int read_exodus_file(const std::string& path, exodus_mesh& out) {
    out = exodus_mesh();
    std::vector<std::string> files;
    const netcdf_api* api = netcdf_functions(path.c_str());
    if (!api || find_exodus_pieces(path, files) != 0)
        return 255;
    for (const std::string& file : files) {
        exodus_mesh part;
        if (read_one_file(*api, file, part) != 0 || join_piece(part, out) != 0)
            return 255;
    }
    return 0;
}

namespace {

// The members of the set, opened as a step's reads reach them; the last one
// stays open, so a single file is opened once per step.
class piece_opener {
   public:
    explicit piece_opener(const netcdf_api& api) : api_(api), nc_(api) {}
    // The open file of mesh.pieces[k]; nullptr after a message.
    const file_context* open(const exodus_mesh& mesh, size_t k) {
        if (k == current_ && nc_.id >= 0)
            return &*f_;
        f_.reset();
        if (nc_.id >= 0)
            api_.close(nc_.id);
        nc_.id = -1;
        const exodus_piece& piece = mesh.pieces[k];
        const int rc = api_.open(piece.path.c_str(), NC_NOWRITE, &nc_.id);
        if (rc != NC_NOERR) {
            nc_.id = -1;
            log_message(LOG_ERROR, "%s: can not open as a netCDF file: %s\n", piece.path.c_str(), api_.strerror(rc));
            return nullptr;
        }
        current_ = k;
        f_.emplace(file_context{api_, piece.path, nc_.id, piece});
        return &*f_;
    }

   private:
    const netcdf_api& api_;
    nc_handle nc_;
    size_t current_ = 0;
    std::optional<file_context> f_;
};

// count values of variable name at step into to: from (step, 0) of a
// variable per time step, from (step, *v, 0) of the combined nodal one.
int read_slice(const file_context& f, const std::string& name, int step, const size_t* v, size_t count, float* to) {
    int varid = -1;
    if (f.nc.inq_varid(f.ncid, name.c_str(), &varid) != NC_NOERR) {
        log_message(LOG_ERROR, "%s: variable %s is missing.\n", f.path.c_str(), name.c_str());
        return 255;
    }
    const size_t start3[3] = {static_cast<size_t>(step), v ? *v : 0, 0};
    const size_t count3[3] = {1, 1, count};
    const size_t start2[2] = {static_cast<size_t>(step), 0};
    const size_t count2[2] = {1, count};
    const int rc = v ? f.nc.get_vara_float(f.ncid, varid, start3, count3, to)
                     : f.nc.get_vara_float(f.ncid, varid, start2, count2, to);
    return rc != NC_NOERR ? library_error(f, name, rc) : 0;
}

// The step's values kept as read_exodus_step hands them out: element
// variables split back into their blocks.
class step_collector : public exodus_value_sink {
   public:
    step_collector(const exodus_mesh& mesh, exodus_step& out) : mesh_(mesh), out_(out) {}
    int nodal(size_t v, model_array<float>& values) override {
        out_.nodal[v] = std::move(values);
        return 0;
    }
    int element(size_t v, model_array<float>& values, const uint8_t*) override {
        const size_t nelem = mesh_.element_names.size();
        int64_t first = 0;
        for (size_t b = 0; b < mesh_.blocks.size(); ++b) {
            const int64_t n = mesh_.blocks[b].nelements;
            if (mesh_.truth[b * nelem + v]) {
                model_array<float>& to = out_.element[v][b];
                if (!try_alloc([&] { to.assign(values.begin() + first, values.begin() + first + n); })) {
                    log_message(LOG_ERROR, "can not allocate memory(step values).\n");
                    return 255;
                }
            }
            first += n;
        }
        return 0;
    }

   private:
    const exodus_mesh& mesh_;
    exodus_step& out_;
};

}  // namespace

int read_exodus_values(const exodus_mesh& mesh, int step, exodus_value_sink& sink) {
    const char* first = mesh.pieces.empty() ? "(no file)" : mesh.pieces.front().path.c_str();
    if (step < 0 || static_cast<size_t>(step) >= mesh.times.size()) {
        log_message(LOG_ERROR, "%s: there is no time step %d (the file holds %zu).\n", first, step + 1,
                    mesh.times.size());
        return 255;
    }
    const size_t nnodal = mesh.nodal_names.size(), nelem = mesh.element_names.size();
    if (mesh.truth.size() != mesh.blocks.size() * nelem) {
        log_message(LOG_ERROR, "%s: the truth table does not match the blocks and element variables.\n", first);
        return 255;
    }
    const netcdf_api* api = netcdf_functions(first);
    if (!api)
        return 255;
    piece_opener files(*api);
    // One variable at a time, through every member, handed on and released
    // before the next is read: no step's worth of values stands beside the
    // model.
    for (size_t v = 0; v < nnodal; ++v) {
        model_array<float> values;
        if (!try_alloc([&] { values.resize(static_cast<size_t>(mesh.nnodes)); })) {
            log_message(LOG_ERROR, "can not allocate memory(step values).\n");
            return 255;
        }
        for (size_t k = 0; k < mesh.pieces.size(); ++k) {
            const exodus_piece& piece = mesh.pieces[k];
            if (piece.nnodes <= 0)
                continue;
            if (piece.first_node < 0 || piece.first_node + piece.nnodes > mesh.nnodes) {
                log_message(LOG_ERROR, "%s: the pieces hold more nodes than the mesh.\n", piece.path.c_str());
                return 255;
            }
            const file_context* f = files.open(mesh, k);
            if (!f)
                return 255;
            const std::string name = piece.combined_nodal ? "vals_nod_var" : block_name("vals_nod_var", int(v + 1));
            if (read_slice(*f, name, step, piece.combined_nodal ? &v : nullptr, static_cast<size_t>(piece.nnodes),
                           values.data() + piece.first_node) != 0)
                return 255;
        }
        if (sink.nodal(v, values) != 0)
            return 255;
    }
    for (size_t v = 0; v < nelem; ++v) {
        // The blocks' cells lie one after another in block order; a block
        // the truth table leaves out keeps zeros, marked as holding none.
        bool every = true;
        for (size_t b = 0; b < mesh.blocks.size(); ++b)
            every = every && (mesh.blocks[b].nelements == 0 || mesh.truth[b * nelem + v]);
        model_array<float> values;
        std::vector<uint8_t> stored;
        if (!try_alloc([&] {
                values.assign(static_cast<size_t>(mesh.nelements), 0.0f);
                if (!every)
                    stored.assign(static_cast<size_t>(mesh.nelements), 0);
            })) {
            log_message(LOG_ERROR, "can not allocate memory(step values).\n");
            return 255;
        }
        int64_t at = 0;
        for (size_t k = 0; k < mesh.pieces.size(); ++k) {
            const exodus_piece& piece = mesh.pieces[k];
            for (int32_t b = piece.first_block; b < piece.first_block + piece.nblocks; ++b) {
                if (b < 0 || static_cast<size_t>(b) >= mesh.blocks.size()) {
                    log_message(LOG_ERROR, "%s: block %d is not among the mesh's %zu.\n", piece.path.c_str(), b + 1,
                                mesh.blocks.size());
                    return 255;
                }
                const exodus_block& block = mesh.blocks[b];
                const int64_t n = block.nelements;
                if (n < 0 || at + n > mesh.nelements) {
                    log_message(LOG_ERROR, "%s: the blocks hold more elements than the mesh.\n", piece.path.c_str());
                    return 255;
                }
                if (n > 0 && mesh.truth[b * nelem + v]) {
                    const file_context* f = files.open(mesh, k);
                    if (!f || read_slice(*f, element_var_name(static_cast<int>(v + 1), block.index), step, nullptr,
                                         static_cast<size_t>(n), values.data() + at) != 0)
                        return 255;
                    if (!every)
                        std::fill(stored.begin() + at, stored.begin() + at + n, uint8_t{1});
                }
                at += n;
            }
        }
        if (sink.element(v, values, every ? nullptr : stored.data()) != 0)
            return 255;
    }
    return 0;
}

int read_exodus_step(const exodus_mesh& mesh, int step, exodus_step& out) {
    out = exodus_step();
    if (step >= 0 && static_cast<size_t>(step) < mesh.times.size()) {
        out.step = step;
        out.time = mesh.times[step];
    }
    const size_t nelem = mesh.element_names.size();
    if (!try_alloc([&] {
            out.nodal.resize(mesh.nodal_names.size());
            out.element.assign(nelem, std::vector<model_array<float>>(mesh.blocks.size()));
        })) {
        log_message(LOG_ERROR, "can not allocate memory(step values).\n");
        return 255;
    }
    step_collector collect(mesh, out);
    return read_exodus_values(mesh, step, collect);
}
