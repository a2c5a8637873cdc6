/*
 * Decodes the value part of a binary step: a node section, then an element section, each with a
 * component count, a datatype from 1 to 4, headers and values. read_component_description has to
 * run first, because it sizes the model's component and column tables from the headers and steps
 * over the values. read_component_values then checks a step against those tables, puts node values
 * straight into m_values, sends element values through a per-element table, and ends with the
 * step's ranges. read_section_head and skip_section_values walk a section without keeping its
 * values. All of them advance one record_reader, so sections must be consumed in file order.
 */
#include "filter/unstructured/filter_ucd_binary_sections.h"

#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/input/filter_element_values.h"
#include "filter/input/filter_id_index.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Null value given to the components of datatypes 3 and 4, whose 36-byte headers carry no null
// fields; entities that a sparse section leaves out receive it.
constexpr float k_sparse_null = -1.0e8f;
// Range of a null-flagged column that holds no value.
constexpr float k_empty_min = 3.4028235e38f;
// Lies below k_empty_min, so an empty column can be told by its minimum being greater than its
// maximum.
constexpr float k_empty_max = 1.1754944e-38f;
// Sparse datatypes let a header announce columns that take no file bytes, so
// the vector length needs a bound of its own.
constexpr int32_t k_max_veclen = 1024;

// The component headers of one section.
struct section {
    // Zero means an empty section: nothing but the count is read for it, and datatype and kinds
    // stay 0.
    int32_t count = 0;
    // Selects the value layout: 1 is a record per entity, 2 an array per column, 3 records of a
    // reference plus values, 4 an array of references followed by an array per column.
    int32_t datatype = 0;
    model_array<text16> name;
    model_array<text16> unit;
    model_array<int32_t> veclen;
    model_array<int32_t> null_flag;
    model_array<float> null_data;
    // Value columns of the section, the sum of its veclens: components with veclen 1 and 3 give 4.
    // Kept in 64 bits so that the sum can be checked before it is narrowed.
    int64_t kinds = 0;
};

// A section's component count, checked before anything depends on it.
int read_count(record_reader& rd, int32_t& count, const char* record, const char* path) {
    if (rd.value(count, record) != 0)
        return 255;
    // Zero passes: it stands for a section without components or a sparse component without
    // values.
    if (count < 0) {
        log_message(LOG_ERROR, "%s: %s is negative (%d).\n", path, record, count);
        return 255;
    }
    return 0;
}

// Reads the section's layout code and refuses anything outside 1 to 4. The later branches rely on
// this, since they test for 1, 2 and 3 and take whatever is left as 4.
int read_datatype(record_reader& rd, int32_t& datatype, const char* record, const char* path) {
    if (rd.value(datatype, record) != 0)
        return 255;
    if (datatype < 1 || datatype > 4) {
        log_message(LOG_ERROR, "%s: %s %d is not 1 to 4.\n", path, record, datatype);
        return 255;
    }
    return 0;
}

// How much read_headers logs per component: all header fields, the name alone, or nothing. It has
// no effect on what is read.
enum class header_log { full, names, none };

// The headers of a section whose count and datatype are read; fills sec.
int read_headers(record_reader& rd, section& sec, bool nodes, header_log mode, const char* path) {
    const char* what = nodes ? "node component headers" : "element component headers";
    // A header is 16 bytes of name, 16 of unit and 4 of veclen, 36 in all; datatypes 1 and 2 add a
    // 4-byte null flag and a 4-byte null value, which makes 44.
    const int64_t bytes = sec.datatype <= 2 ? 44 : 36;
    // Asked before the arrays are allocated, so a count that fails this check does not get to size
    // them.
    if (rd.need(sec.count, bytes, what) != 0)
        return 255;
    if (allocate(sec.name, sec.count, nodes ? "mn_name" : "me_name") != 0 ||
        allocate(sec.unit, sec.count, nodes ? "mn_unit" : "me_unit") != 0 ||
        allocate(sec.veclen, sec.count, nodes ? "mn_veclen" : "me_veclen") != 0 ||
        allocate(sec.null_flag, sec.count, nodes ? "mn_nullflag" : "me_nullflag") != 0 ||
        allocate(sec.null_data, sec.count, nodes ? "mn_nulldata" : "me_nulldata") != 0)
        return 255;
    sec.kinds = 0;
    for (int32_t j = 0; j < sec.count; ++j) {
        // Sized for the longer header; with datatypes 3 and 4 the last 8 bytes stay unset and must
        // not be read.
        unsigned char h[44];
        if (rd.record(h, bytes, what) != 0)
            return 255;
        std::memcpy(sec.name[j].data(), h, 16);
        std::memcpy(sec.unit[j].data(), h + 16, 16);
        std::memcpy(&sec.veclen[j], h + 32, 4);
        if (sec.datatype <= 2) {
            std::memcpy(&sec.null_flag[j], h + 36, 4);
            std::memcpy(&sec.null_data[j], h + 40, 4);
        } else {
            // Sparse components always count as null-flagged, because fill_null writes this value
            // for unnamed entities and the ranges have to leave it out.
            sec.null_flag[j] = 1;
            sec.null_data[j] = k_sparse_null;
        }
        // Checked before veclen is added to kinds, since kinds sets column offsets, record sizes
        // and table widths further on.
        if (sec.veclen[j] < 1 || sec.veclen[j] > k_max_veclen) {
            text_copy name(sec.name[j].data(), 16);
            log_message(LOG_ERROR, "%s: %s component %d (%s) has veclen %d; it must be 1 to %d.\n", path,
                        nodes ? "node" : "element", j + 1, name.s, sec.veclen[j], k_max_veclen);
            return 255;
        }
        sec.kinds += sec.veclen[j];
        if (mode == header_log::full) {
            text_copy name(sec.name[j].data(), 16), unit(sec.unit[j].data(), 16);
            log_message(LOG_INFO, "||||  i  : %2d\n", j);
            log_message(LOG_INFO, "||||  component_name    : %s\n", name.s);
            log_message(LOG_INFO, "||||  unit              : %s\n", unit.s);
            log_message(LOG_INFO, "||||  veclen            : %10d\n", sec.veclen[j]);
            log_message(LOG_INFO, "||||  null_flag         : %10d\n", sec.null_flag[j]);
            log_message(LOG_INFO, "||||  null_data         : %10.5f\n", static_cast<double>(sec.null_data[j]));
        } else if (mode == header_log::names) {
            text_copy name(sec.name[j].data(), 16);
            log_message(LOG_INFO, "||||  component_name    : %s\n", name.s);
        }
    }
    return 0;
}

// Steps over a section's values with seeks, checking every length on the way.
int skip_values(record_reader& rd, const section& sec, int64_t entities, bool nodes) {
    const char* what = nodes ? "node values" : "element values";
    // Bytes the reader's format adds around each record. They are added to the distance to skip
    // but not to the payload length given to need.
    const int64_t fr = rd.framing();
    const int64_t k = sec.kinds;
    // One record per entity holding all k columns. With 1000 nodes, 4 columns and a framing of 8
    // bytes, the distance is 1000 * (16 + 8) = 24000 bytes.
    if (sec.datatype == 1) {
        if (rd.need(entities, 4 * k, what) != 0)
            return 255;
        return rd.skip(entities * (4 * k + fr), what);
    }
    // One record per column holding all entities, so the factors change places: k records of 4 *
    // entities bytes.
    if (sec.datatype == 2) {
        if (rd.need(k, 4 * entities, what) != 0)
            return 255;
        return rd.skip(k * (4 * entities + fr), what);
    }
    const char* count_what = nodes ? "node value count M" : "element value count M";
    // Sparse components follow one another, each with its own count M, so the skip has to read
    // every M to learn how far the next component is.
    for (int32_t j = 0; j < sec.count; ++j) {
        int32_t m = 0;
        if (read_count(rd, m, count_what, rd.path()) != 0)
            return 255;
        const int64_t v = sec.veclen[j];
        // Each of the M records is a 4-byte reference plus v floats: with veclen 3 that is 16
        // bytes.
        if (sec.datatype == 3) {
            if (rd.need(m, 4 + 4 * v, what) != 0 || rd.skip(m * (4 + 4 * v + fr), what) != 0)
                return 255;
        } else {
            // One array of M references and v arrays of M floats, 1 + v records in all. M is
            // widened first, because 4 * M no longer fits 32 bits from M = 536870912 on.
            if (rd.need(1 + v, 4 * static_cast<int64_t>(m), what) != 0 ||
                rd.skip((1 + v) * (4 * static_cast<int64_t>(m) + fr), what) != 0)
                return 255;
        }
    }
    return 0;
}

// Where a section's values go, and how to name what went wrong.
struct value_target {
    const char* path;
    int step;
    bool nodes;
    float* dst;               // row e holds the section's columns at dst[e * stride]
    int64_t stride;
    // Number of rows in dst: nodes for a node section, elements for an element section.
    int64_t entities;
    const float* col_null;    // null value of each of the section's columns
    const id_index* elements; // element ids to element numbers; null for nodes
};

// 0-based entity of a sparse reference, or -1.
int64_t entity_of(const value_target& t, int32_t ref) {
    // Elements are looked up by id, nodes by their number. The index gives numbers from 1, so
    // taking off one turns its 0 into -1, the same answer that a node number out of range gets.
    if (t.elements)
        return static_cast<int64_t>(t.elements->find(ref)) - 1;
    // With 10 nodes, reference 1 gives 0, 10 gives 9, and both 0 and 11 give -1.
    return ref >= 1 && ref <= t.entities ? ref - 1 : -1;
}

// Logs a reference that entity_of could not resolve and returns 255, so that a caller can pass the
// result straight on. Nodes and elements get different wording because one is checked against a
// range and the other against a list of ids.
int bad_reference(const value_target& t, const section& sec, int32_t j, int32_t ref) {
    text_copy name(sec.name[j].data(), 16);
    if (t.nodes)
        log_message(LOG_ERROR, "%s: step %d, node component %d (%s): node number %d is outside 1 to %lld.\n", t.path,
                    t.step, j + 1, name.s, ref, static_cast<long long>(t.entities));
    else
        log_message(LOG_ERROR, "%s: step %d, element component %d (%s): element id %d matches no element.\n", t.path,
                    t.step, j + 1, name.s, ref);
    return 255;
}

// Sets columns col .. col + n - 1 of every entity to their null values.
void fill_null(const value_target& t, int64_t col, int64_t n) {
    // col counts from the section's first column, both in the row and in col_null, so dst and
    // col_null must be offset alike by whoever fills t. The loop is split by entity, and no two
    // threads write the same row.
    float* dst = t.dst;
#pragma omp parallel for schedule(static) if (t.entities > k_parallel_min)
    for (int64_t e = 0; e < t.entities; ++e)
        for (int64_t i = 0; i < n; ++i)
            dst[e * t.stride + col + i] = t.col_null[col + i];
}

// The values of sparse component j (datatype 3 or 4), columns col0 onwards.
int read_sparse_component(record_reader& rd, const section& sec, const value_target& t, int32_t j, int64_t col0) {
    // Both layouts start with M, set the component's columns to null and then overwrite the
    // entities that are named. A reference without an entity ends the read with 255, by which time
    // part of the table may already be written.
    const char* what = t.nodes ? "node values" : "element values";
    const int64_t stride = t.stride;
    float* dst = t.dst;
    const int64_t v = sec.veclen[j];
    int32_t m = 0;
    if (read_count(rd, m, t.nodes ? "node value count M" : "element value count M", t.path) != 0)
        return 255;
    if (sec.datatype == 3) {
        if (rd.need(m, 4 + 4 * v, what) != 0)
            return 255;
        // Has to come before the records: entities they do not name keep this null value, and with
        // M = 0 the whole component stays null.
        fill_null(t, col0, v);
        // In file order: a repeated entity keeps its last values.
        bool bad = false;
        int32_t bad_ref = 0;
        int rc = rd.records(m, 4 + 4 * v, what, "values",
                            [&](const unsigned char* rec, int64_t rs, int64_t, int64_t count) {
                                // Stops at the first bad reference, and the flag also makes later
                                // pieces do nothing. The message waits until the read is over, so
                                // that a read error takes precedence.
                                for (int64_t i = 0; i < count && !bad; ++i) {
                                    int32_t ref;
                                    // Copied bytewise because a record in the buffer need not be
                                    // aligned for an int32_t.
                                    std::memcpy(&ref, rec + i * rs, 4);
                                    int64_t e = entity_of(t, ref);
                                    if (e < 0) {
                                        bad = true;
                                        bad_ref = ref;
                                        continue;
                                    }
                                    // Skips the 4 bytes of the reference and writes the v floats
                                    // side by side into the entity's row, starting at the
                                    // component's first column.
                                    std::memcpy(dst + e * stride + col0, rec + i * rs + 4, static_cast<size_t>(4 * v));
                                }
                            });
        if (rc != 0)
            return rc;
        return bad ? bad_reference(t, sec, j, bad_ref) : 0;
    }
    // The arrays of datatype 4 are checked together, the references and the v value arrays, before
    // M sizes any allocation.
    if (rd.need(1 + v, 4 * static_cast<int64_t>(m), what) != 0)
        return 255;
    model_array<int32_t> refs;
    // Entity of each reference, resolved once and used again for each of the v value arrays that
    // follow.
    model_array<int64_t> where;
    if (allocate(refs, m, "values") != 0 || allocate(where, m, "values") != 0 ||
        rd.array_into(refs.data(), m, what) != 0)
        return 255;
    // One slot per chunk, holding the position of the chunk's first bad reference or -1. As each
    // chunk writes its own slot, no locking is needed.
    model_array<int64_t> bad(chunk_count(m), -1);
    for_chunks(m, [&](int64_t c, int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            where[i] = entity_of(t, refs[i]);
            if (where[i] < 0 && bad[c] < 0)
                bad[c] = i;
        }
    });
    // Going through the slots in chunk order makes the reported reference the same however the
    // chunks were scheduled. This must finish before the values are read, since a -1 in where
    // would address memory in front of the table.
    for (int64_t b : bad)
        if (b >= 0)
            return bad_reference(t, sec, j, refs[b]);
    // Value array i of the component goes to column col0 + i; its entry q belongs to the entity of
    // reference first + q, where first is the position at which the piece handed over begins.
    for (int64_t i = 0; i < v; ++i) {
        fill_null(t, col0 + i, 1);
        // In file order: a repeated entity keeps its last value.
        int rc = rd.array<float>(m, what, "values", [&](const float* x, int64_t first, int64_t count) {
            for (int64_t q = 0; q < count; ++q)
                dst[where[first + q] * stride + col0 + i] = x[q];
        });
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Reads a section's values in the layout of its datatype.
int read_values(record_reader& rd, const section& sec, const value_target& t) {
    const char* what = t.nodes ? "node values" : "element values";
    const int64_t k = sec.kinds;
    const int64_t stride = t.stride;
    float* dst = t.dst;
    // Every entity's values have their own places, so the pieces are read
    // by all threads at once: one thread copies a step out of the page
    // cache at a fraction of what the memory can do.
    if (sec.datatype == 1) {
        // Bare records laid out as the table's rows go straight into it.
        if (rd.framing() == 0 && stride == k) {
            // Element sections have stride equal to k, their table being just as wide as the
            // section; node sections have it when the model holds no element columns. Otherwise
            // each record must land in a wider row.
            if (rd.need(t.entities, 4 * k, what) != 0)
                return 255;
            return rd.items_into_parallel(dst, t.entities * k, what);
        }
        // Each record is copied to the start of its own row. For nodes the rest of the row, from
        // column k on, belongs to the element columns and is left alone.
        return rd.records_parallel(t.entities, 4 * k, what, "values",
                                   [&](const unsigned char* rec, int64_t rs, int64_t first, int64_t count) {
                                       for (int64_t i = 0; i < count; ++i)
                                           std::memcpy(dst + (first + i) * stride, rec + i * rs,
                                                       static_cast<size_t>(4 * k));
                                   });
    }
    // The file holds a whole column at a time, so values that are neighbours in the file end up
    // stride floats apart in the table.
    if (sec.datatype == 2) {
        if (rd.need(k, 4 * t.entities, what) != 0)
            return 255;
        for (int64_t col = 0; col < k; ++col) {
            int rc = rd.array_parallel<float>(t.entities, what, "values",
                                              [&](const float* v, int64_t first, int64_t count) {
                                                  for (int64_t i = 0; i < count; ++i)
                                                      dst[(first + i) * stride + col] = v[i];
                                              });
            if (rc != 0)
                return rc;
        }
        return 0;
    }
    // First column of the current component, moved on by each veclen: veclens 1, 3 and 2 start at
    // columns 0, 1 and 4.
    int64_t col0 = 0;
    for (int32_t j = 0; j < sec.count; ++j) {
        if (read_sparse_component(rd, sec, t, j, col0) != 0)
            return 255;
        col0 += sec.veclen[j];
    }
    return 0;
}

// The bounds of nodes begin..end of K value columns, with no NaN and, where
// the column has a null flag, no null value; got says a column had a value.
template <int K>
void chunk_ranges(const float* values, int64_t begin, int64_t end, const int32_t* flag, const float* null, float* l,
                  float* h, char* got) {
    // Local copies of bounds and nulls: K is known at compile time, so they have fixed size and
    // the inner loop does not go through the caller's pointers.
    float cl[K], ch[K], nv[K];
    bool skip_null[K];
    for (int j = 0; j < K; ++j) {
        cl[j] = std::numeric_limits<float>::infinity();
        ch[j] = -std::numeric_limits<float>::infinity();
        skip_null[j] = flag[j] != 0;
        nv[j] = null[j];
    }
    for (int64_t i = begin; i < end; ++i) {
        const float* row = values + i * K;
        for (int j = 0; j < K; ++j) {
            const float v = row[j];
            // The null comparison is exact, so a value that merely comes near the null value still
            // counts. With null -1 flagged, the values 5, NaN, -1 and 7 give the range 5 to 7.
            if (std::isnan(v) || (skip_null[j] && v == nv[j]))
                continue;
            if (v < cl[j])
                cl[j] = v;
            if (v > ch[j])
                ch[j] = v;
        }
    }
    for (int j = 0; j < K; ++j) {
        l[j] = cl[j];
        h[j] = ch[j];
        // Untouched bounds are +inf and -inf, which fails this test. A column holding just +inf
        // still passes, as its upper bound rises to +inf and the two are equal.
        got[j] = cl[j] <= ch[j];
    }
}

// The step's value ranges and null flags, entry s * m_nkinds + j.
void set_value_ranges(mesh_model& model, int64_t s) {
    // Values are stored a node at a time, so column j of node i is at i * nk + j. The null flags
    // and values must already be those of this step, because they decide what is left out and are
    // then filed under s.
    const int64_t nk = model.m_nkinds;
    const int64_t n = model.m_nnodes;
    const int64_t nchunks = chunk_count(n);
    // Each chunk has its own nk entries in these arrays, from c * nk on, so chunks can run at once
    // without sharing a bound.
    model_array<float> lo(nchunks * nk), hi(nchunks * nk);
    model_array<char> have(nchunks * nk, 0);
    const float* values = model.m_values.data();
    const int32_t* flag = model.m_nullflag.data();
    const float* null = model.m_nulldata.data();
    // NaN values take no part: they would make the range depend on where they stand.
    // Each chunk starts from an empty range (+inf, -inf): the first value
    // replaces both bounds, as it would as the chunk's first, and a range
    // still empty at the end of the chunk had no value.
    // Up to eight columns are taken a node at a time, every column with its
    // own bounds in registers: the columns' compare chains then run side by
    // side, and each column still sees its values in node order.
    for_chunks(n, [&](int64_t c, int64_t begin, int64_t end) {
        float* l = lo.data() + c * nk;
        float* h = hi.data() + c * nk;
        char* got = have.data() + c * nk;
        // Each case returns from the chunk's function, not from set_value_ranges. More than eight
        // columns fall through to the loop below, which takes a column at a time and follows the
        // same rules for NaN and null.
        switch (nk) {
            case 1: return chunk_ranges<1>(values, begin, end, flag, null, l, h, got);
            case 2: return chunk_ranges<2>(values, begin, end, flag, null, l, h, got);
            case 3: return chunk_ranges<3>(values, begin, end, flag, null, l, h, got);
            case 4: return chunk_ranges<4>(values, begin, end, flag, null, l, h, got);
            case 5: return chunk_ranges<5>(values, begin, end, flag, null, l, h, got);
            case 6: return chunk_ranges<6>(values, begin, end, flag, null, l, h, got);
            case 7: return chunk_ranges<7>(values, begin, end, flag, null, l, h, got);
            case 8: return chunk_ranges<8>(values, begin, end, flag, null, l, h, got);
            default: break;
        }
        for (int64_t j = 0; j < nk; ++j) {
            const bool skip_null = flag[j] != 0;
            const float nv = null[j];
            float cl = std::numeric_limits<float>::infinity();
            float ch = -std::numeric_limits<float>::infinity();
            for (int64_t i = begin; i < end; ++i) {
                const float v = values[i * nk + j];
                if (std::isnan(v) || (skip_null && v == nv))
                    continue;
                if (v < cl)
                    cl = v;
                if (v > ch)
                    ch = v;
            }
            l[j] = cl;
            h[j] = ch;
            have[c * nk + j] = cl <= ch;
        }
    });
    // Joins the chunks' bounds per column. Chunks without a value are passed over, so their
    // infinities cannot reach the result.
    for (int64_t j = 0; j < nk; ++j) {
        bool any = false;
        float l = 0.0f, h = 0.0f;
        for (int64_t c = 0; c < nchunks; ++c) {
            const int64_t at = c * nk + j;
            if (!have[at])
                continue;
            if (!any) {
                any = true;
                l = lo[at];
                h = hi[at];
            } else {
                if (lo[at] < l)
                    l = lo[at];
                if (hi[at] > h)
                    h = hi[at];
            }
        }
        // A column without a single usable value gets the inverted pair if it has a null flag, and
        // NaN for both bounds if it does not.
        if (!any) {
            if (flag[j] != 0) {
                l = k_empty_min;
                h = k_empty_max;
            } else {
                l = h = std::numeric_limits<float>::quiet_NaN();
            }
        }
        // The step's entries start at s * nk: with 4 columns, column 1 of step index 2 is entry 9.
        // The null flag and value are kept per step too, since each step's headers replace those
        // in the model.
        model.m_value_min[s * nk + j] = l;
        model.m_value_max[s * nk + j] = h;
        model.mt_nullflag[s * nk + j] = flag[j];
        model.mt_nulldata[s * nk + j] = null[j];
    }
}

// A step file's section must describe the same columns as the first step's.
int check_section_matches(const mesh_model& model, const section& sec, bool nodes, const char* path, int step) {
    // The count has to match before any header is read, as the model's tables were sized for the
    // first step's components.
    const int32_t expect = nodes ? model.m_nnodecomponents : model.m_nelemcomponents;
    const char* which = nodes ? "node" : "element";
    if (sec.count != expect) {
        log_message(LOG_ERROR, "%s: step %d has %d %s components; the first step has %d.\n", path, step, sec.count,
                    which, expect);
        return 255;
    }
    return 0;
}

// Compares each component's veclen with the one in the model. Together with the equal count this
// guarantees equal columns, which store_headers and the value readers need in order to stay within
// the tables. With 2 node components, element component 0 is compared with entry 2.
int check_veclens_match(const mesh_model& model, const section& sec, bool nodes, const char* path, int step) {
    const int32_t first = nodes ? 0 : model.m_nnodecomponents;
    for (int32_t j = 0; j < sec.count; ++j) {
        if (sec.veclen[j] != model.m_veclen[first + j]) {
            log_message(LOG_ERROR, "%s: step %d: %s component %d has veclen %d; the first step has %d.\n", path, step,
                        nodes ? "node" : "element", j + 1, sec.veclen[j], model.m_veclen[first + j]);
            return 255;
        }
    }
    return 0;
}

// Copies a section's headers into the component description from component
// first_comp and column first_col on.
void store_headers(mesh_model& model, const section& sec, int64_t first_comp, int64_t first_col) {
    int64_t col = first_col;
    for (int32_t j = 0; j < sec.count; ++j) {
        model.m_name[first_comp + j] = sec.name[j];
        model.m_unit[first_comp + j] = sec.unit[j];
        model.m_veclen[first_comp + j] = sec.veclen[j];
        // Spreads the component's null flag and value over its columns: veclens 1 and 3 from
        // column 0 on fill column 0 from the first component and columns 1 to 3 from the second.
        for (int32_t i = 0; i < sec.veclen[j]; ++i, ++col) {
            model.m_nullflag[col] = sec.null_flag[j];
            model.m_nulldata[col] = sec.null_data[j];
        }
    }
}

// A section's count, datatype and headers, its values stepped over.
int describe_section(record_reader& rd, section& sec, bool nodes, int64_t entities, mesh_model& model,
                     const char* path) {
    // The entity count comes from the caller because the section does not state it, yet the length
    // of datatype 1 and 2 values depends on it.
    if (read_count(rd, sec.count, nodes ? "record node component count" : "record element component count",
                   path) != 0)
        return 255;
    if (nodes)
        log_message(LOG_INFO, "|||| m_nnodecomponents : %10d\n", sec.count);
    else
        log_message(LOG_INFO, "|||| m_nelemcomponents : %10d\n", sec.count);
    // An empty section ends at its count, with no datatype, headers or values after it.
    if (sec.count == 0)
        return 0;
    if (read_datatype(rd, sec.datatype, nodes ? "record node datatype" : "record element datatype", path) != 0)
        return 255;
    // The element section is described after the node section, so if both have components the
    // element datatype is what remains here.
    model.m_datatype = sec.datatype;
    log_message(LOG_INFO, "||||  m_datatype        : %10d\n", model.m_datatype);
    if (read_headers(rd, sec, nodes, sec.datatype == 1 ? header_log::full : header_log::none, path) != 0)
        return 255;
    return skip_values(rd, sec, entities, nodes);
}

// A step's section count and datatype, the count checked against the first step's.
int read_step_section(record_reader& rd, section& sec, bool nodes, const mesh_model& model, const char* path,
                      int step) {
    if (read_count(rd, sec.count, nodes ? "record node component count" : "record element component count",
                   path) != 0)
        return 255;
    log_message(LOG_INFO, "|||+ ncomponents       : %10d\n", sec.count);
    if (nodes) {
        log_message(LOG_INFO, "|||+ m_nnodes          : %10d\n", static_cast<int>(model.m_nnodes));
        log_message(LOG_INFO, "|||+ m_nnodekinds      : %10d\n", model.m_nnodekinds);
    } else {
        log_message(LOG_INFO, "|||+ m_nelements       : %10d\n", static_cast<int>(model.m_nelements));
        log_message(LOG_INFO, "|||+ m_nelemkinds      : %10d\n", model.m_nelemkinds);
    }
    // A mismatch ends the step before the datatype is read. On success the reader stands at the
    // headers, or past the section if the count is 0.
    if (check_section_matches(model, sec, nodes, path, step) != 0)
        return 255;
    if (sec.count == 0)
        return 0;
    if (read_datatype(rd, sec.datatype, nodes ? "record node datatype" : "record element datatype", path) != 0)
        return 255;
    log_message(LOG_INFO, "|||+ datatype          : %10d\n", sec.datatype);
    return 0;
}

// Reads a step's node section into the leading columns of m_values, which must already have room
// for m_nnodes rows of m_nkinds values.
int read_node_values(record_reader& rd, mesh_model& model, const char* path, int step) {
    section nodes;
    if (read_step_section(rd, nodes, true, model, path, step) != 0)
        return 255;
    if (nodes.count == 0)
        return 0;
    if (read_headers(rd, nodes, true, nodes.datatype == 1 ? header_log::names : header_log::none, path) != 0 ||
        check_veclens_match(model, nodes, true, path, step) != 0)
        return 255;
    // Must come after the veclen check and before read_values: the null values that fill_null uses
    // are taken from the model, and these are this step's.
    store_headers(model, nodes, 0, 0);
    // Node columns come first in each row, so the section needs no column offset; the stride is
    // the full m_nkinds to leave room for the element columns.
    value_target t{path, step, true, model.m_values.data(), model.m_nkinds, model.m_nnodes,
                   model.m_nulldata.data(), nullptr};
    return read_values(rd, nodes, t);
}

// Element values go through a table of their own and are averaged onto the nodes.
int read_element_values(record_reader& rd, mesh_model& model, const char* path, int step) {
    section elems;
    if (read_step_section(rd, elems, false, model, path, step) != 0)
        return 255;
    if (elems.count == 0)
        return 0;
    // One row per element and one column per element value column, kept apart from m_values
    // because that has a row per node.
    float* table = element_value_table(model, model.m_nelements * model.m_nelemkinds, "values");
    if (!table)
        return 255;
    if (read_headers(rd, elems, false, header_log::none, path) != 0 ||
        check_veclens_match(model, elems, false, path, step) != 0)
        return 255;
    store_headers(model, elems, model.m_nnodecomponents, model.m_nnodekinds);
    // Sparse element values name elements by id; the first element with an id wins.
    id_index elements;
    // Datatypes 1 and 2 list elements by position and need no ids, so the index is built for 3 and
    // 4 alone.
    if (elems.datatype >= 3 &&
        elements.build(model.m_elemids.data(), model.m_nelements, id_index::repeated::first_wins, "id table") != 0)
        return 255;
    // The table starts at the first element column, while the model's null values start with the
    // node columns; the offset on m_nulldata brings the two into line.
    value_target t{path,
                   step,
                   false,
                   table,
                   model.m_nelemkinds,
                   model.m_nelements,
                   model.m_nulldata.data() + model.m_nnodekinds,
                   &elements};
    if (read_values(rd, elems, t) != 0)
        return 255;
    return average_element_values(model, table, "read_ucdbin_data");
}

}  // namespace

// Needs m_nnodes and m_nelements in the model, as they set how far to step over the values. The
// totals and tables it leaves are what each later step is compared with.
int read_component_description(record_reader& rd, mesh_model& model, const char* path) {
    section nodes, elems;
    if (describe_section(rd, nodes, true, model.m_nnodes, model, path) != 0)
        return 255;
    log_message(LOG_INFO, "|||| m_nnodekinds      : %10d\n", static_cast<int>(nodes.kinds));
    if (describe_section(rd, elems, false, model.m_nelements, model, path) != 0)
        return 255;
    // Both sums are made in 64 bits and compared with the 32-bit limit first, so that the
    // narrowing casts below cannot lose anything.
    const int64_t nkinds = nodes.kinds + elems.kinds;
    if (nkinds > std::numeric_limits<int32_t>::max() ||
        static_cast<int64_t>(nodes.count) + elems.count > std::numeric_limits<int32_t>::max()) {
        log_message(LOG_ERROR, "%s: %lld value columns are more than this program can hold.\n", path,
                    static_cast<long long>(nkinds));
        return 255;
    }
    model.m_nnodecomponents = nodes.count;
    model.m_nnodekinds = static_cast<int32_t>(nodes.kinds);
    model.m_nelemcomponents = elems.count;
    model.m_nelemkinds = static_cast<int32_t>(elems.kinds);
    model.m_nkinds = static_cast<int32_t>(nkinds);
    model.m_ncomponents = nodes.count + elems.count;
    log_message(LOG_INFO, "|||| m_nelemkinds      : %10d\n", model.m_nelemkinds);
    log_message(LOG_INFO, "|||| m_ncomponents     : %10d\n", model.m_ncomponents);
    log_message(LOG_INFO, "|||| m_nkinds          : %10d\n", model.m_nkinds);
    if (allocate_component_description(model, model.m_ncomponents, model.m_nkinds) != 0)
        return 255;
    // Node components and columns come first, element ones after them. Steps use the same offsets,
    // so the two places have to change together.
    store_headers(model, nodes, 0, 0);
    store_headers(model, elems, model.m_nnodecomponents, model.m_nnodekinds);
    return 0;
}

// Gives callers outside the range scan on its own, for values that are already in m_values. The
// null flags and values in the model must belong to those values.
void set_step_value_ranges(mesh_model& model, int64_t s) {
    set_value_ranges(model, s);
}

// Node values are read first because they come first in the file. The ranges wait for both
// sections, since the scan covers all m_nkinds columns; s is the index the ranges are filed under,
// while step appears in messages.
int read_component_values(record_reader& rd, mesh_model& model, const char* path, int step, int64_t s) {
    if (read_node_values(rd, model, path, step) != 0 || read_element_values(rd, model, path, step) != 0)
        return 255;
    set_value_ranges(model, s);
    return 0;
}

// Reads a section up to its values, checks it against the model and stores its headers there,
// leaving the reader at the first value. datatype tells the caller the layout; 0 means that the
// section is empty and has no values to read or skip.
int read_section_head(record_reader& rd, mesh_model& model, const char* path, int step, bool nodes,
                      int32_t& datatype) {
    section sec;
    datatype = 0;
    if (read_step_section(rd, sec, nodes, model, path, step) != 0)
        return 255;
    if (sec.count == 0)
        return 0;
    if (read_headers(rd, sec, nodes, nodes && sec.datatype == 1 ? header_log::names : header_log::none, path) != 0 ||
        check_veclens_match(model, sec, nodes, path, step) != 0)
        return 255;
    // Same offsets as in read_component_description: element components follow the node
    // components, element columns the node columns.
    store_headers(model, sec, nodes ? 0 : model.m_nnodecomponents, nodes ? 0 : model.m_nnodekinds);
    datatype = sec.datatype;
    return 0;
}

// Steps over the values that follow a section's head; the reader must stand right after the
// headers, and datatype must be what read_section_head gave for this step. A 0 needs no move.
int skip_section_values(record_reader& rd, const mesh_model& model, int32_t datatype, bool nodes) {
    if (datatype == 0)
        return 0;
    // Rebuilt from the model rather than read again: the head's check showed that the step's
    // counts and veclens equal the model's, and skip_values uses nothing beyond these and the
    // datatype.
    section sec;
    sec.count = nodes ? model.m_nnodecomponents : model.m_nelemcomponents;
    sec.datatype = datatype;
    sec.kinds = nodes ? model.m_nnodekinds : model.m_nelemkinds;
    if (allocate(sec.veclen, sec.count, nodes ? "mn_veclen" : "me_veclen") != 0)
        return 255;
    const int32_t first = nodes ? 0 : model.m_nnodecomponents;
    for (int32_t j = 0; j < sec.count; ++j)
        sec.veclen[j] = model.m_veclen[first + j];
    return skip_values(rd, sec, nodes ? model.m_nnodes : model.m_nelements, nodes);
}
