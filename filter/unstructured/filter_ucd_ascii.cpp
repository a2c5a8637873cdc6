// AVS UCD ASCII input: the control file that holds every step, and the
// readers of its geometry and data blocks.
//
// Multi-step form, one item per line (a line whose first character is '#',
// or an empty line, is a comment wherever it stands):
//   <number of steps>
//   data_geom | data | geom              cycle: geometry in every step / in
//                                        the first step only / see the driver
//   ... step<N> ...                      label line of step N, once per step
//   <nnodes> <ncells>                    geometry block, where the cycle puts it
//   <id> <x> <y> <z>                     nnodes node lines
//   <id> <material> <type> <node ids>    ncells cell lines, as many ids as the
//                                        type has corners
//   <node values> <cell values>          data header: values per node / cell
//   <ncomp> <veclen> ...                 node components (node values > 0)
//   <name>, <unit>                       one label line per component
//   <id> <value> ...                     one value line per node
//   (the same three items for cells, one value line per cell)
// Old single-step form: the first line is "nnodes ncells nodedata celldata
// modeldata"; it stands for both the counts line and the data header, and the
// node, cell and data lines follow it without a label.
//
// Lines, tokens and numbers go through the shared text reader.
#include "filter/unstructured/filter_ucd_ascii.h"

#include "filter/core/filter_log.h"
#include "filter/core/filter_model.h"
#include "filter/core/filter_param.h"
#include "filter/core/filter_parallel.h"
#include "filter/input/filter_element_values.h"
#include "filter/input/filter_step_range.h"
#include "filter/input/filter_text_numbers.h"
#include "filter/input/filter_text_reader.h"
#include "filter/core/filter_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The reason an expected line is missing: the step label that was not found,
// or the plain end of the file.
void report_missing(ucd_inp_file& f, const char* what) {
    if (f.missed_step >= 0 && f.old_format)
        log_message(LOG_ERROR, "%s: no %s for step %lld: the old single-step form holds one step only.\n",
                    f.in.path(), what, static_cast<long long>(f.missed_step));
    else if (f.missed_step >= 0)
        log_message(LOG_ERROR, "%s: no %s for step %lld: the label step%lld was not found.\n", f.in.path(), what,
                    static_cast<long long>(f.missed_step), static_cast<long long>(f.missed_step));
    else
        log_message(LOG_ERROR, "%s: the file ends before the %s.\n", f.in.path(), what);
}

int require_line(ucd_inp_file& f, const char* what, std::string_view& line, int64_t& line_number) {
    bool found = false;
    if (f.in.next_item_line(line, line_number, found) != 0)
        return 255;
    if (!found) {
        report_missing(f, what);
        return 255;
    }
    return 0;
}

// A count of an item line: a non-negative integer that fits 32 bits, since
// node and element numbers are 32-bit.
bool get_count(tokens& in, int64_t& v, std::string* why, const char* need) {
    num s = next_int64(in, v);
    if (s != num::ok)
        return bad_number(why, in, s, need);
    if (v < 0 || v > std::numeric_limits<int32_t>::max())
        return fail(why, "the count %lld is outside 0..%d.", static_cast<long long>(v),
                    std::numeric_limits<int32_t>::max());
    return true;
}

bool parse_node_line(std::string_view line, int32_t& id, float* xyz, std::string* why) {
    static const char* const need = "a node line needs an id and three coordinates.";
    tokens in(line);
    num s = next_int32(in, id);
    if (s != num::ok)
        return bad_number(why, in, s, need);
    for (int c = 0; c < 3; ++c) {
        s = next_float(in, xyz[c]);
        if (s != num::ok)
            return bad_number(why, in, s, need);
        if (!std::isfinite(xyz[c]))
            return fail(why, "coordinate %d of node %d is not a finite number.", c + 1, id);
    }
    return true;
}

// Cell type from the keyword: the first keyword of the list that occurs in
// the token decides; anything else is a point.
int8_t cell_type_of(std::string_view keyword) {
    using namespace std::literals;
    struct entry {
        std::string_view name;
        int8_t code;
    };
    static const entry k_keywords[] = {{"hex2"sv, 14},  {"prism2"sv, 13}, {"pyr2"sv, 12}, {"tet2"sv, 11},
                                       {"quad2"sv, 10}, {"tri2"sv, 9},    {"line2"sv, 8}, {"hex"sv, 7},
                                       {"prism"sv, 6},  {"pyr"sv, 5},     {"tet"sv, 4},   {"quad"sv, 3},
                                       {"tri"sv, 2},    {"line"sv, 1}};
    // The plain keywords alone, without the search.
    for (size_t i = 7; i < 14; ++i)
        if (keyword == k_keywords[i].name)
            return k_keywords[i].code;
    for (const entry& k : k_keywords)
        if (keyword.find(k.name) != std::string_view::npos)
            return k.code;
    return 0;
}

const char* const k_type_names[k_ntypes] = {"point", "line", "tri",   "quad", "tet",  "pyr",    "prism", "hex",
                                            "line2", "tri2", "quad2", "tet2", "pyr2", "prism2", "hex2"};

// Corners of a cell line, from its keyword; 0 when the line has none (the
// parse then reports it).
int cell_weight(std::string_view line) {
    tokens in(line);
    std::string_view t;
    if (!in.next(t) || !in.next(t) || !in.next(t))
        return 0;
    return nodes_per_element[cell_type_of(t)];
}

// A cell line: id, material, type keyword and its node ids. Without an id
// translation to follow the ids must be node numbers.
bool parse_cell_line(std::string_view line, int32_t& id, int32_t& material, int8_t& type, int32_t* out, int64_t nnodes,
                     bool check_range, std::string* why) {
    static const char* const need = "a cell line needs an id, a material, a cell type and its node ids.";
    tokens in(line);
    num s = next_int32(in, id);
    if (s == num::ok)
        s = next_int32(in, material);
    if (s != num::ok)
        return bad_number(why, in, s, need);
    std::string_view keyword;
    if (!in.next(keyword))
        return fail(why, "%s", need);
    type = cell_type_of(keyword);
    const int n = nodes_per_element[type];
    for (int j = 0; j < n; ++j) {
        s = next_index(in, out[j]);
        if (s == num::missing)
            return fail(why, "cell %d (%s) needs %d node ids, the line holds %d.", id, k_type_names[type], n, j);
        if (s != num::ok)
            return bad_number(why, in, s, need);
        if (check_range && (out[j] < 1 || out[j] > nnodes))
            return fail(why, "cell %d names node %d, outside 1..%lld.", id, out[j], static_cast<long long>(nnodes));
    }
    return true;
}

// A value line: its id, then `count` reals into out[0..count).
bool parse_value_line(std::string_view line, int32_t& id, float* out, int32_t count, const char* what,
                      std::string* why) {
    tokens in(line);
    num s = next_int32(in, id);
    if (s != num::ok) {
        if (!why || s != num::missing)
            return bad_number(why, in, s, "");
        return fail(why, "a %s value line needs an id and %d values.", what, count);
    }
    for (int32_t k = 0; k < count; ++k) {
        s = next_float(in, out[k]);
        if (s == num::missing)
            return fail(why, "%s %d: the value line holds %d of %d values.", what, id, k, count);
        if (s != num::ok)
            return bad_number(why, in, s, "");
    }
    return true;
}

// Reads a component line and its label lines. The vector lengths must add
// up to the number of values the data header announced.
int read_components(ucd_inp_file& f, const char* what, int32_t nkinds, int32_t& ncomponents, model_array<text16>& names,
                    model_array<text16>& units, model_array<int32_t>& veclens) {
    std::string_view line;
    int64_t at = 0;
    char item[64];
    std::snprintf(item, sizeof item, "%s component line", what);
    if (require_line(f, item, line, at) != 0)
        return 255;
    tokens in(line);
    std::string why;
    int32_t c = 0;
    num s = next_int32(in, c);
    if (s != num::ok) {
        bad_number(&why, in, s, "the component line needs the number of components.");
        f.in.report_at(at, why);
        return 255;
    }
    if (c < 1 || c > nkinds) {
        f.in.report_at(at, std::string(what) + " components: " + std::to_string(c) + " components cannot hold the " +
                           std::to_string(nkinds) + " values the data header announces.");
        return 255;
    }
    int64_t sum = 0;
    for (int32_t j = 0; j < c; ++j) {
        int32_t v = 0;
        s = next_int32(in, v);
        if (s != num::ok) {
            bad_number(&why, in, s, "the component line needs a vector length for every component.");
            f.in.report_at(at, why);
            return 255;
        }
        if (v < 1) {
            f.in.report_at(at, std::string(what) + " component " + std::to_string(j + 1) + " has vector length " +
                               std::to_string(v) + ".");
            return 255;
        }
        sum += v;
        veclens.push_back(v);
    }
    if (sum != nkinds) {
        f.in.report_at(at, std::string("the ") + what + " components' vector lengths add up to " + std::to_string(sum) +
                           ", but the data header announces " + std::to_string(nkinds) + " " + what + " values.");
        return 255;
    }
    // Label lines: the name before the first comma, the unit after it.
    std::snprintf(item, sizeof item, "%s label", what);
    for (int32_t j = 0; j < c; ++j) {
        bool found = false;
        if (f.in.next_item_line(line, at, found) != 0)
            return 255;
        if (!found) {
            f.in.report_short(item, j, c);
            return 255;
        }
        std::string text(line);
        std::replace(text.begin(), text.end(), '\t', ' ');
        while (!text.empty() && text.back() == '\r')
            text.pop_back();
        const size_t comma = text.find(',');
        const std::string name = text.substr(0, comma);
        const std::string unit = comma == std::string::npos ? std::string() : text.substr(comma + 1);
        text16 n{};
        text16 u{};
        std::memcpy(n.data(), name.data(), std::min<size_t>(name.size(), 15));
        std::memcpy(u.data(), unit.data(), std::min<size_t>(unit.size(), 15));
        names.push_back(n);
        units.push_back(u);
    }
    ncomponents = c;
    return 0;
}

// Checks that `rows` value lines of `count` values fit in what is left of the
// file: every value line holds count + 1 numbers of at least one character,
// each followed by a blank or the line end.
int check_value_room(ucd_inp_file& f, const char* what, int64_t rows, int32_t count, int64_t line) {
    const int64_t left = f.in.remaining();
    const int64_t per_line = 2 * (static_cast<int64_t>(count) + 1);
    if (count > 0 && rows > 0 && rows > left / per_line) {
        if (f.missed_step >= 0) {
            const std::string item = std::string(what) + " values";
            report_missing(f, item.c_str());
            return 255;
        }
        log_message(LOG_ERROR,
                    "%s line %lld: %lld %s value lines of %d values each cannot fit in the %lld bytes that "
                    "follow.\n",
                    f.in.path(), static_cast<long long>(line), static_cast<long long>(rows), what, count,
                    static_cast<long long>(left));
        return 255;
    }
    return 0;
}

// The old form's header, for its data counts: kept from the open, else read
// again from the top, and the file goes back to where it was.
int read_old_header(ucd_inp_file& f, std::string& header, int64_t& at) {
    if (f.old_header.after >= 0) {
        header = f.old_header.text;
        at = f.old_header.line;
        return 0;
    }
    const int64_t back = f.in.tell();
    const int64_t back_line = f.in.line_no();
    f.in.seek(0, 0);
    std::string_view line;
    bool found = false;
    if (f.in.next_item_line(line, at, found) != 0)
        return 255;
    if (!found) {
        log_message(LOG_ERROR, "%s: the file ends before the header line.\n", f.in.path());
        return 255;
    }
    header.assign(line.data(), line.size());
    f.in.seek(back, back_line);
    return 0;
}

// The first row whose id is not its row number + 1 (the row count when
// none), and the cells of each type: both over fixed chunks at once. 0 or 255.
int first_unordered_id(const model_array<int32_t>& ids, int64_t& first) {
    const int64_t n = static_cast<int64_t>(ids.size());
    model_array<int64_t> hit;  // 1 + the chunk's first such row, or 0
    if (allocate(hit, chunk_count(n), "node blocks") != 0)
        return 255;
    for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end && hit[c] == 0; ++r)
            hit[c] = ids[r] != r + 1 ? r + 1 : 0;
    });
    const int64_t c = first_failure(hit);
    first = c < static_cast<int64_t>(hit.size()) ? hit[c] - 1 : n;
    return 0;
}

int count_types(const model_array<int8_t>& types, int64_t (&counts)[k_ntypes]) {
    model_array<int64_t> part;
    if (allocate(part, chunk_count(static_cast<int64_t>(types.size())) * k_ntypes, "element blocks") != 0)
        return 255;
    for_chunks(static_cast<int64_t>(types.size()), [&](int64_t c, int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k)
            ++part[c * k_ntypes + types[k]];
    });
    for (size_t i = 0; i < part.size(); ++i)
        counts[i % k_ntypes] += part[i];
    return 0;
}

// Grows m_connections to at least n entries, the corners of the first
// `cells` cells. Room for the other cells at the same mean, so a single-type
// mesh gets its final size at the first block.
int reserve_connections(mesh_model& model, int64_t n, int64_t cells) {
    model_array<int32_t>& c = model.m_connections;
    if (static_cast<uint64_t>(n) <= c.size())
        return 0;
    const bool ok = try_alloc([&] {
        if (static_cast<uint64_t>(n) > c.capacity()) {
            const int64_t known = std::max<int64_t>(1, cells);
            const int64_t rest = std::max<int64_t>(0, model.m_nelements - cells);
            const double mean = static_cast<double>(n) / static_cast<double>(known);
            int64_t want = n + static_cast<int64_t>(std::ceil(mean * static_cast<double>(rest)));
            if (c.capacity() > 0)
                want = std::max<int64_t>(want, static_cast<int64_t>(c.capacity() + c.capacity() / 2));
            want = std::min<int64_t>(want, std::max<int64_t>(n, 20 * model.m_nelements));
            if (c.empty() && model_allocator<int32_t>::mapped(static_cast<size_t>(want))) {
                // A fresh mapping is zero already: its entries need no
                // clearing on this thread, only their pages faulted in.
                model_array<int32_t> fresh(mapped_zeros(0), mapped_zeros(static_cast<size_t>(want)));
                populate(fresh);
                fresh.resize(static_cast<size_t>(n));
                c.swap(fresh);
                return;
            }
            model_array<int32_t> grown;
            grown.reserve(static_cast<size_t>(want));
            populate(grown);
            grown.assign(c.begin(), c.end());
            c.swap(grown);
        }
        c.resize(static_cast<size_t>(n));
    });
    if (!ok) {
        log_message(LOG_ERROR, "can not allocate memory(m_connections).\n");
        return 255;
    }
    return 0;
}

}  // namespace

// The buffer of the lines between the sections.
constexpr size_t k_item_buffer = size_t(64) << 10;

void set_ucd_read_chunk(ucd_inp_file& f, size_t bytes) {
    f.in.set_chunk(bytes == 0 ? 0 : std::max<size_t>(bytes, 16));
}

// The file and the places found in it go; what the open learned about the
// file stays until the next open.
void close_ucd_inp_file(ucd_inp_file& f) {
    f.in.close();
    f.geometry = ucd_inp_file::geometry_span();
    f.old_header = ucd_inp_file::header_line();
    f.first_label = ucd_inp_file::label_at();
    f.rewound_at = -1;
}

void rewind_ucd_inp_file(ucd_inp_file& f) {
    if (f.in.is_open()) {
        f.rewound_at = f.in.tell();
        f.in.seek(0, 0);
        f.in.drop_buffer();
    }
    f.missed_step = -1;
}

int read_ucd_inp_file(ucd_inp_file& f, mesh_model& /*model*/) {
    // A second open of the same object starts as a fresh one would (only
    // the block size stays).
    close_ucd_inp_file(f);
    f.cycle_type = 0;
    f.old_format = 0;
    f.binary_flag = 0;
    f.missed_step = -1;
    f.last_step = -1;
    char path[k_text_len];
    if (input_path(path, sizeof path, Fparam.in_dir, "%s", Fparam.ucd_inp) != 0)
        return 255;
    // The node, cell and value sections are read straight from the file;
    // the buffer holds only the lines between them.
    f.in.set_item_buffer(k_item_buffer);
    if (!f.in.open(path)) {
        log_message(LOG_ERROR, "Can't open file : %s\n", f.in.path());
        return 255;
    }
    // A control file that announces no count is read for one step.
    f.facts.nsteps_declared = 1;

    auto leading_integer = [](std::string_view line) {
        // Leading white space, an optional sign, digits; none give 0.
        size_t i = 0;
        while (i < line.size() && (is_blank(line[i]) || line[i] == '\v' || line[i] == '\f'))
            ++i;
        bool negative = false;
        if (i < line.size() && (line[i] == '+' || line[i] == '-'))
            negative = line[i++] == '-';
        int64_t v = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            if (v < std::numeric_limits<int64_t>::max() / 10 - 10)
                v = v * 10 + (line[i] - '0');
        return negative ? -v : v;
    };
    auto cycle_of = [](std::string_view line) {
        if (line.find("data_geom") != std::string_view::npos)
            return 1;
        if (line.find("data") != std::string_view::npos)
            return 2;
        if (line.find("geom") != std::string_view::npos)
            return 3;
        return 0;
    };

    std::string_view line;
    int64_t at = 0;
    bool found = false;
    if (f.in.next_item_line(line, at, found) != 0) {
        close_ucd_inp_file(f);
        return 255;
    }
    if (found) {
        // A binary step file named as ucd_inp: its records are no text.
        if (line.find('\0') != std::string_view::npos) {
            log_message(LOG_ERROR,
                        "%s line %lld: binary content (NUL bytes): is it an AVS UCD binary step file? A binary "
                        "series is named by in_prefix and in_suffix, not ucd_inp.\n",
                        f.in.path(), static_cast<long long>(f.in.line_no()));
            close_ucd_inp_file(f);
            return 255;
        }
        if (cycle_of(line) != 0) {
            // A cycle keyword first: the steps are binary files, which a
            // control file cannot describe.
            f.cycle_type = cycle_of(line);
            f.binary_flag = 1;
            log_message(LOG_ERROR, "Not support ucd-binary by avsinp-file : %s\n", f.in.path());
            close_ucd_inp_file(f);
            return 255;
        }
        f.facts.nsteps_declared = leading_integer(line);
        ucd_inp_file::header_line first{std::string(line), at, f.in.tell(), f.in.line_no()};
        if (f.in.next_item_line(line, at, found) != 0) {
            close_ucd_inp_file(f);
            return 255;
        }
        if (found) {
            f.cycle_type = cycle_of(line);
            if (f.cycle_type == 0) {
                progress_clear();
                std::printf("Detected an old type of AVS format.\n");
                std::fflush(stdout);
                f.facts.nsteps_declared = 1;
                f.old_format = 1;
                f.cycle_type = 2;
                f.old_header = std::move(first);
            }
        }
    }
    return 0;
}

namespace {

// A label search starts with a window of this many bytes on either side of
// where the label should be, and doubles it until it finds the label or
// covers the rest of the file.
constexpr int64_t k_label_window = int64_t{1} << 16;

// The digits of a step's label, as seek_ucd_step prints them.
std::string label_digits(int64_t step) {
    return std::to_string(static_cast<uint32_t>(static_cast<int32_t>(step)));
}

// Whether a hit of "step" is the label of a step with these digits: as the
// step loop's search sees it (any label that starts with them), or only as
// the step's own (no digit after them).
bool is_label(const word_hit& h, const std::string& digits, bool own) {
    if (h.comment || h.after < 0 || h.nfollow < digits.size() ||
        std::memcmp(h.follow, digits.data(), digits.size()) != 0)
        return false;
    return !own || h.nfollow == digits.size() || h.follow[digits.size()] < '0' || h.follow[digits.size()] > '9';
}

// Looks for the line of a step's own label from `from` (a line start) on, in
// windows around `guess` that double while they cover less than the rest of
// the file and `budget` bytes last. begin -1 when none was found so. 0, or
// 255 after a message.
int find_label_near(ucd_inp_file& f, const std::string& digits, int64_t from, int64_t guess, int64_t& budget,
                    ucd_inp_file::label_at& out) {
    out = ucd_inp_file::label_at();
    const int64_t size = f.in.size();
    guess = std::min(std::max(guess, from), size);
    std::vector<word_hit> hits;
    for (int64_t w = k_label_window;; w *= 2) {
        const int64_t a = std::max(from, guess - w);
        const int64_t b = std::min(size, guess + w);
        if ((a == from && b == size) || b - a > budget)
            return 0;
        budget -= b - a;
        if (f.in.find_word("step", a, b, a == from, hits) != 0)
            return 255;
        for (const word_hit& h : hits) {
            if (is_label(h, digits, true)) {
                out = ucd_inp_file::label_at{h.line_begin, h.after};
                return 0;
            }
        }
    }
}

// The labels of first, first + 1, ... up to last, each after the one
// before, the first from `from` near `guess`; where the next one should be
// follows from the distance between the last two (`block` before there are
// two). When a label is not near, one pass over the rest of the file finds
// the rest as the step loop's search does: the first line from the label
// before on that holds the label. Stops at the first step without one. The
// windows read at most about twice the rest of the file, so the check is
// linear in it however many steps are asked for. 0, or 255 after a message;
// `found` counts the labels found.
int follow_labels(ucd_inp_file& f, int64_t first, int64_t last, int64_t from, int64_t guess, int64_t block,
                  int64_t& found) {
    found = 0;
    int64_t budget = 2 * (f.in.size() - from) + 4 * k_label_window;
    int64_t before = -1;
    int64_t s = first;
    for (; s <= last; ++s) {
        ucd_inp_file::label_at l;
        if (find_label_near(f, label_digits(s), from, guess, budget, l) != 0)
            return 255;
        if (l.begin < 0)
            break;
        ++found;
        if (before >= 0)
            block = l.begin - before;
        before = l.begin;
        from = l.after;
        guess = block > 0 ? l.begin + block : l.after;
    }
    if (s > last)
        return 0;
    std::vector<word_hit> hits;
    if (f.in.find_word("step", from, f.in.size(), true, hits) != 0)
        return 255;
    size_t i = 0;
    for (; s <= last; ++s, ++found) {
        const std::string digits = label_digits(s);
        while (i < hits.size() && !is_label(hits[i], digits, false))
            ++i;
        if (i == hits.size())
            return 0;
        // The next search starts after this line.
        const int64_t after = hits[i].after;
        while (i < hits.size() && hits[i].line_begin < after)
            ++i;
    }
    return 0;
}

// "the labels of steps 1 to 3", "the label of step 1" or "no step label".
std::string held_steps(int64_t first, int64_t count) {
    if (count <= 0)
        return "no step label";
    if (count == 1)
        return "the label of step " + std::to_string(first);
    return "the labels of steps " + std::to_string(first) + " to " + std::to_string(first + count - 1);
}

// The range against the announced count: a control file announcing no
// count is read for one step at least. 0, or 1 after a message.
int check_announced_steps(ucd_inp_file& f) {
    return check_steps_held(f.in.path(), std::max<int64_t>(f.facts.nsteps_declared, 1));
}

}  // namespace

int check_ucd_inp_steps(ucd_inp_file& f) {
    if (check_announced_steps(f) != 0)
        return 1;
    // The old form has no labels; its one step is read whatever its number.
    if (f.old_format || !f.in.is_open())
        return 0;
    // Every step of the range must have its label: a count the file only
    // announces would otherwise cost time and output in proportion to it.
    // After the geometry phase the label of step 2 should stand where that
    // phase stopped, and each later one a step's length after the one
    // before, so a few small reads find them; else the search starts at the
    // top of the file.
    const int64_t first = Fparam.start_step;
    const int64_t last = Fparam.end_step;
    const bool after_geometry = first >= 1 && f.first_label.begin >= 0 && f.rewound_at >= f.first_label.after;
    int64_t found = 0;
    int rc = 0;
    if (after_geometry) {
        // A later step holds the data block only ("data"), or as much as
        // the first ("data_geom").
        const bool data_only = f.cycle_type == 2 && f.geometry.after >= 0 && f.geometry.end <= f.rewound_at;
        const int64_t block = f.rewound_at - (data_only ? f.geometry.end : f.first_label.after);
        const int64_t from_step = std::max<int64_t>(first, 2);
        rc = follow_labels(f, from_step, last, f.rewound_at, f.rewound_at + (from_step - 2) * block, block, found);
        found += from_step - first;
    } else {
        rc = follow_labels(f, first, last, 0, 0, 0, found);
    }
    if (rc != 0)
        return 1;
    if (first + found > last)
        return 0;
    const int64_t missing = first + found;
    // What the file holds: the steps from start_step on, else from step 1 on.
    int64_t held_first = first;
    int64_t held = found;
    if (held == 0 && first != 1) {
        held_first = 1;
        if (follow_labels(f, 1, std::numeric_limits<int32_t>::max(), 0, 0, 0, held) != 0)
            return 1;
    }
    log_message(LOG_ERROR,
                "%s announces %lld steps and holds %s; start_step %lld and end_step %lld ask for step %lld, "
                "whose label step%s it does not hold.\n",
                f.in.path(), static_cast<long long>(f.facts.nsteps_declared), held_steps(held_first, held).c_str(),
                static_cast<long long>(first), static_cast<long long>(last), static_cast<long long>(missing),
                label_digits(missing).c_str());
    return 1;
}

int seek_ucd_step(ucd_inp_file& f, uint32_t n) {
    if (!f.in.is_open()) {
        log_message(LOG_ERROR, "Can't open file : %s\n", f.in.path());
        return 255;
    }
    char label[32];
    std::snprintf(label, sizeof label, "step%u", n);
    f.last_step = n;
    // The old form has no labels: its one step starts at the top of the
    // file, where the geometry reader goes back to, and any other step finds
    // nothing. Scanning the whole file for a label would only cost time.
    if (f.old_format) {
        f.in.seek_end();
        f.missed_step = static_cast<int64_t>(n);
        return 0;
    }
    bool found = false;
    int64_t begin = 0;
    if (f.in.skip_past_label(label, found, &begin) != 0)
        return 255;
    f.missed_step = found ? -1 : static_cast<int64_t>(n);
    if (n == 1)
        f.first_label = found ? ucd_inp_file::label_at{begin, f.in.tell()} : ucd_inp_file::label_at();
    return 0;
}

// Reads the counts line of a geometry block (node count, cell count); the old
// form has no labels, so its geometry is at the start of the file.
static int read_counts_line(ucd_inp_file& f, int64_t& at, int64_t& nnodes, int64_t& ncells) {
    std::string_view line;
    if (f.old_format && f.old_header.after >= 0) {
        f.in.seek(f.old_header.after, f.old_header.after_line);
        f.missed_step = -1;
        line = f.old_header.text;
        at = f.old_header.line;
    } else {
        if (f.old_format) {
            f.in.seek(0, 0);
            f.missed_step = -1;
        }
        if (require_line(f, "counts line", line, at) != 0)
            return 255;
    }
    tokens in(line);
    std::string why;
    static const char* const need = "the counts line needs the node count and the cell count.";
    if (!get_count(in, nnodes, &why, need) || !get_count(in, ncells, &why, need)) {
        f.in.report_at(at, why);
        return 255;
    }
    return 0;
}

int read_ucd_ascii_geom(ucd_inp_file& f, mesh_model& model) {
    if (!f.in.is_open()) {
        log_message(LOG_ERROR, "Can't open file : %s\n", f.in.path());
        return 255;
    }
    int64_t at = 0;
    int64_t nnodes = 0;
    int64_t ncells = 0;
    if (read_counts_line(f, at, nnodes, ncells) != 0)
        return 255;
    const int64_t after_counts = f.in.tell();
    // Every node line and every cell line takes at least 8 bytes.
    const int64_t left = f.in.remaining();
    if (nnodes + ncells > left / 8) {
        log_message(LOG_ERROR,
                    "%s line %lld: the counts line announces %lld nodes and %lld cells, but only %lld bytes "
                    "follow (each node or cell line takes at least 8 bytes).\n",
                    f.in.path(), static_cast<long long>(at), static_cast<long long>(nnodes),
                    static_cast<long long>(ncells), static_cast<long long>(left));
        return 255;
    }
    model.m_nnodes = nnodes;
    model.m_nelements = ncells;

    if (allocate_populated(model.m_ids, nnodes, "m_ids") != 0 ||
        allocate_populated(model.m_coords, 3 * nnodes, "m_coords") != 0 ||
        allocate_populated(model.m_elemids, ncells, "m_elemids") != 0 ||
        allocate_populated(model.m_materials, ncells, "m_materials") != 0 ||
        allocate_populated(model.m_elemtypes, ncells, "m_elemtypes") != 0)
        return 255;
    release(model.m_connections);

    int64_t unused = 0;
    int status = f.in.read_section(
        "node", nnodes, true, unused, no_weight(), [](int64_t, int64_t) { return 0; },
        [&](std::string_view text, int64_t r, int64_t, std::string* why) {
            return parse_node_line(text, model.m_ids[r], &model.m_coords[3 * r], why) ? 0 : -1;
        });
    if (status != 0)
        return 255;

    // Ids other than 1..n in order must be translated after reading.
    f.facts.ids_to_search = false;
    int64_t unordered = 0;
    if (first_unordered_id(model.m_ids, unordered) != 0)
        return 255;
    if (unordered < nnodes) {
        f.facts.ids_to_search = true;
        log_message(LOG_INFO, "     mids[%10d]        : %d\n", static_cast<int>(unordered), model.m_ids[unordered]);
        log_message(LOG_INFO, "     Fparam.nodesearch : %d\n", 1);
    }

    // Bounding box; the coordinates were checked finite as they were parsed.
    find_bounding_box(model.m_coords.data(), nnodes, model.min, model.max);
    log_message(LOG_INFO, "|||| max -> %8.2f, %8.2f, %8.2f\n", model.max[0], model.max[1], model.max[2]);
    log_message(LOG_INFO, "|||| min -> %8.2f, %8.2f, %8.2f\n", model.min[0], model.min[1], model.min[2]);

    // Cell lines; each cell's corners follow those of the cells before it.
    const bool check_range = !f.facts.ids_to_search;
    int64_t connectsize = 0;
    status = f.in.read_section(
        "cell", ncells, true, connectsize, cell_weight,
        [&](int64_t n, int64_t cells) { return reserve_connections(model, n, cells); },
        [&](std::string_view text, int64_t k, int64_t offset, std::string* why) {
            if (!parse_cell_line(text, model.m_elemids[k], model.m_materials[k], model.m_elemtypes[k],
                                 model.m_connections.data() + offset, nnodes, check_range, why))
                return -1;
            return nodes_per_element[model.m_elemtypes[k]];
        });
    if (status != 0)
        return 255;
    f.geometry.after = after_counts;
    f.geometry.nnodes = nnodes;
    f.geometry.ncells = ncells;
    f.geometry.end = f.in.tell();
    f.geometry.end_line = f.in.line_no();
    model.m_connections.resize(static_cast<size_t>(connectsize));
    // A mixed mesh may have got more room than it needed.
    // When the exact copy does not fit, the larger array serves as well.
    if (model.m_connections.capacity() > model.m_connections.size())
        try_alloc([&] {
            model_array<int32_t>(model.m_connections.begin(), model.m_connections.end()).swap(model.m_connections);
        });
    model.m_connectsize = connectsize;

    int64_t counts[k_ntypes] = {};
    if (count_types(model.m_elemtypes, counts) != 0)
        return 255;
    for (int t = 0; t < k_ntypes; ++t)
        model.m_types[t] += static_cast<int32_t>(counts[t]);
    if (ncells > 0) {
        model.m_element_type = model.m_elemtypes[ncells - 1];
        model.m_elemcoms = nodes_per_element[model.m_element_type];
    }
    int kinds_present = 0;
    std::string present;
    for (int t = 0; t < k_ntypes; ++t)
        if (counts[t] > 0)
            present += (kinds_present++ ? ", " : "") + std::string(k_type_names[t]);
    // A mixed mesh goes through the split by element type, which the
    // parameter file must ask for.
    if (kinds_present > 1 && Fparam.mult_element_type == 0) {
        log_message(LOG_ERROR,
                    "%s: the mesh mixes element types (%s); set multi_element_type = 1 in the parameter file.\n",
                    f.in.path(), present.c_str());
        return 255;
    }
    f.facts.mixed_types = kinds_present > 1;

    log_element_counts(model);
    return 0;
}

int skip_ucd_ascii_geom(ucd_inp_file& f) {
    if (!f.in.is_open())
        return 255;
    // With the "data" cycle only the first step carries a geometry block;
    // later steps go straight to their data.
    if (f.cycle_type == 2 && !f.old_format && f.last_step > 1)
        return 0;
    int64_t at = 0;
    int64_t a = 0;
    int64_t b = 0;
    if (read_counts_line(f, at, a, b) != 0)
        return 255;
    if (f.in.tell() == f.geometry.after && a == f.geometry.nnodes && b == f.geometry.ncells) {
        f.in.seek(f.geometry.end, f.geometry.end_line);
        return 0;
    }
    return f.in.skip_section("geometry", a + b);
}

namespace {

// The data header: the value counts per node and per cell. 0 or 255.
int read_data_header(ucd_inp_file& f, int32_t& nnodekinds, int32_t& nelemkinds, int64_t& at) {
    std::string_view line;
    std::string header;
    if (f.old_format) {
        if (read_old_header(f, header, at) != 0)
            return 255;
        line = header;
    } else if (require_line(f, "data header line", line, at) != 0) {
        return 255;
    }
    tokens in(line);
    std::string why;
    std::string_view skip;
    const char* need = f.old_format ? "the header line needs the node and cell data counts."
                                      : "the data header needs the node and cell value counts.";
    if (f.old_format && (!in.next(skip) || !in.next(skip))) {
        f.in.report_at(at, need);
        return 255;
    }
    int64_t a = 0;
    int64_t b = 0;
    if (!get_count(in, a, &why, need) || !get_count(in, b, &why, need)) {
        f.in.report_at(at, why);
        return 255;
    }
    nnodekinds = static_cast<int32_t>(a);
    nelemkinds = static_cast<int32_t>(b);
    if (a + b > std::numeric_limits<int32_t>::max()) {
        f.in.report_at(at, "the data header announces more than 2147483647 values.");
        return 255;
    }
    return 0;
}

// The arrays of the steps were sized from the first step's layout: a later
// step must have the same, and its slot of the ranges must exist.
int check_step_arrays(ucd_inp_file& f, const mesh_model& model, int step, int32_t nnodekinds, int32_t nelemkinds,
                      int64_t at) {
    const int64_t nnodes = model.m_nnodes;
    const int32_t nkinds = nnodekinds + nelemkinds;
    if (nnodekinds != model.m_nnodekinds || nelemkinds != model.m_nelemkinds) {
        log_message(LOG_ERROR, "%s line %lld: step %d has %d node and %d cell values, the first step %d and %d.\n",
                    f.in.path(), static_cast<long long>(at), step, nnodekinds, nelemkinds, model.m_nnodekinds,
                    model.m_nelemkinds);
        return 255;
    }
    const int64_t step_index = step - Fparam.start_step;
    if (model.m_values.size() != static_cast<uint64_t>(nnodes * nkinds) || step_index < 0 ||
        step_index >= model.m_nsteps || model.m_value_min.size() < static_cast<uint64_t>((step_index + 1) * nkinds) ||
        model.m_value_max.size() < static_cast<uint64_t>((step_index + 1) * nkinds)) {
        log_message(LOG_ERROR, "read_ucd_ascii_data: the value arrays do not fit step %d.\n", step);
        return 255;
    }
    if (nelemkinds > 0 && (model.m_elem_in_node_count.size() != static_cast<uint64_t>(nnodes) ||
                           model.m_elem_in_node_start.size() != static_cast<uint64_t>(nnodes))) {
        log_message(LOG_ERROR, "read_ucd_ascii_data: the element-in-node lists are missing.\n");
        return 255;
    }
    return 0;
}

// The value lines of the nodes or cells (`what`): line r holds the `count`
// values of row r, stored at table + r * stride. Value line r belongs to node
// (cell) r + 1; with the ids read, its id must say so.
int read_value_lines(ucd_inp_file& f, const char* what, int64_t rows, int32_t count, float* table, int32_t stride,
                     const model_array<int32_t>& ids) {
    const std::string section = std::string(what) + " value";
    const bool have_ids = ids.size() == static_cast<uint64_t>(rows);
    int64_t unused = 0;
    return f.in.read_section(
        section.c_str(), rows, true, unused, no_weight(), [](int64_t, int64_t) { return 0; },
        [&](std::string_view text, int64_t r, int64_t, std::string* why) {
            int32_t id = 0;
            if (!parse_value_line(text, id, table + r * stride, count, what, why))
                return -1;
            if (have_ids && id != ids[r])
                return fail(why,
                            "%s value line %lld has id %d, but %s %lld has id %d; value lines must follow the "
                            "order of the %s lines.",
                            what, static_cast<long long>(r + 1), id, what, static_cast<long long>(r + 1), ids[r],
                            what)
                           ? 0
                           : -1;
            return 0;
        });
}

int read_data(ucd_inp_file& f, mesh_model& model, int step) {
    if (!f.in.is_open()) {
        char path[k_text_len];
        if (input_path(path, sizeof path, Fparam.in_dir, "%s", Fparam.ucd_inp) == 0)
            log_message(LOG_ERROR, "Can't open file : %s\n", path);
        return 255;
    }
    int64_t at = 0;
    int32_t nnodekinds = 0;
    int32_t nelemkinds = 0;
    if (read_data_header(f, nnodekinds, nelemkinds, at) != 0)
        return 255;
    const int64_t nnodes = model.m_nnodes;
    const int64_t ncells = model.m_nelements;
    if (check_value_room(f, "node", nnodes, nnodekinds, at) != 0 ||
        check_value_room(f, "cell", ncells, nelemkinds, at) != 0)
        return 255;
    const int32_t nkinds = nnodekinds + nelemkinds;
    if (step >= 0 && check_step_arrays(f, model, step, nnodekinds, nelemkinds, at) != 0)
        return 255;

    model_array<text16> names;
    model_array<text16> units;
    model_array<int32_t> veclens;
    int32_t nnodecomponents = 0;
    int32_t nelemcomponents = 0;
    if (nnodekinds > 0) {
        if (read_components(f, "node", nnodekinds, nnodecomponents, names, units, veclens) != 0)
            return 255;
        const int s = step < 0 ? f.in.skip_section("node value", nnodes)
                               : read_value_lines(f, "node", nnodes, nnodekinds, model.m_values.data(), nkinds,
                                                  model.m_ids);
        if (s != 0)
            return 255;
    }
    float* cell_values = nullptr;
    if (nelemkinds > 0) {
        if (read_components(f, "cell", nelemkinds, nelemcomponents, names, units, veclens) != 0)
            return 255;
        if (step >= 0 && !(cell_values = element_value_table(model, ncells * nelemkinds, "fvalues")))
            return 255;
        const int s = step < 0 ? f.in.skip_section("cell value", ncells)
                               : read_value_lines(f, "cell", ncells, nelemkinds, cell_values, nelemkinds,
                                                  model.m_elemids);
        if (s != 0)
            return 255;
    }

    model.m_nnodekinds = nnodekinds;
    model.m_nelemkinds = nelemkinds;
    model.m_nnodecomponents = nnodecomponents;
    model.m_nelemcomponents = nelemcomponents;
    model.m_nkinds = nkinds;
    model.m_ncomponents = nnodecomponents + nelemcomponents;
    if (model.m_ncomponents > 0) {
        model.m_name = std::move(names);
        model.m_unit = std::move(units);
        model.m_veclen = std::move(veclens);
        if (allocate(model.m_nullflag, nkinds, "m_nullflag") != 0 ||
            allocate(model.m_nulldata, nkinds, "m_nulldata") != 0)
            return 255;
    }
    if (step < 0)
        return 0;

    // Cell values onto the nodes; a node no cell uses gets the column's
    // null value.
    if (nelemkinds > 0 && average_element_values(model, cell_values, "read_ucd_ascii_data") != 0)
        return 255;

    // Value ranges of the step.
    const int64_t step_index = step - Fparam.start_step;
    if (nnodes > 0 && nkinds > 0)
        column_ranges(model.m_values.data(), nnodes, nkinds, nkinds, model.m_value_min.data() + step_index * nkinds,
                      model.m_value_max.data() + step_index * nkinds);
    return 0;
}

}  // namespace

int read_ucd_ascii_data(ucd_inp_file& f, mesh_model& model, int step) {
    const int rc = read_data(f, model, step);
    // The next read, a step later, comes after the output of this one.
    if (step >= 0)
        f.in.drop_buffer();
    return rc;
}

int read_ucd_ascii_step(ucd_inp_file& f, mesh_model& model, int step) {
    if (seek_ucd_step(f, static_cast<uint32_t>(step)) != 0)
        return 255;
    // A geometry block comes before the data in every step with "data_geom",
    // in the first step only with "data".
    if (f.cycle_type == 1 || (f.cycle_type == 2 && step == Fparam.start_step)) {
        if (skip_ucd_ascii_geom(f) != 0)
            return 255;
    }
    return read_ucd_ascii_data(f, model, step);
}

namespace {

int read_geometry(reader_state& state, mesh_model& model) {
    ucd_inp_file& f = static_cast<ucd_inp_file&>(state);
    if (read_ucd_inp_file(f, model) != 0)
        return log_failure("read_ucd_inp_file error.\n");
    // The count before the geometry is read, the labels after.
    if (check_announced_steps(f) != 0)
        return 1;
    log_message(LOG_INFO, "|||| Fparam.ucd_inp : %s, m_multi_element : %d\n", Fparam.ucd_inp,
                static_cast<int>(model.m_multi_element));
    log_message(LOG_INFO, "||   read ucd ascii data start.\n");
    if (seek_ucd_step(f, 1) != 0)
        return log_failure("read_ucdbin_geom error.\n");
    if (read_ucd_ascii_geom(f, model) != 0)
        return 1;  // the reader has written its own message
    if (read_ucd_ascii_data(f, model, -1) != 0)
        return log_failure("read_ucdbin_geom error.\n");
    // The steps search their labels from the start again.
    rewind_ucd_inp_file(f);
    log_message(LOG_INFO, "||   read ucd ascii data  end.\n");
    // The range against the labels, before anything is written.
    return check_ucd_inp_steps(f);
}

int read_step(reader_state& state, mesh_model& model, int step) {
    if (read_ucd_ascii_step(static_cast<ucd_inp_file&>(state), model, step) != 0)
        return log_failure("read_ucdbin_data error.\n");
    return 0;
}

void finish(reader_state& state) {
    close_ucd_inp_file(static_cast<ucd_inp_file&>(state));
}

std::unique_ptr<reader_state> make_state() {
    return std::make_unique<ucd_inp_file>();
}

}  // namespace

const input_reader ucd_ascii_input = [] {
    input_reader r = make_input_reader(read_geometry, read_step);
    r.make_state = make_state;
    r.finish = finish;
    return r;
}();
