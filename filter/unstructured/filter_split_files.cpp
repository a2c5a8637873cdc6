#include "filter/unstructured/filter_split_files.h"

#include "filter/core/filter_array.h"
#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Bytes gathered before each round of writes, for all files together.
constexpr size_t k_round_bytes = size_t{8} << 20;

// The files' state between rounds.
struct open_file {
    unique_file fp;
    int64_t done = 0;  // nodes written
    size_t used = 0;   // bytes in the file's buffer
    bool ended = false;  // the tail is in
    bool failed = false;
};

// The first failed file of the list gets the message; the others are
// closed without a further attempt.
int fail_at(std::vector<open_file>& open, const value_file* files, int first) {
    log_message(LOG_ERROR, "can not write %s.\n", files[first].path);
    for (open_file& f : open)
        f.fp.reset();
    return 255;
}

}  // namespace

int write_value_files(const value_file* files, int nfiles, const unsigned char* head, size_t head_size,
                      const float* values, int64_t nk, int32_t tail) {
    if (nfiles <= 0)
        return 0;
    std::vector<open_file> open(static_cast<size_t>(nfiles));
    for (int i = 0; i < nfiles; ++i) {
        open[i].fp.reset(open_output(files[i].path, "wb"));
        if (!open[i].fp) {
            log_message(LOG_ERROR, "can not open %s.\n", files[i].path);
            for (open_file& f : open)
                f.fp.reset();
            return 255;
        }
    }
    const size_t record = 4 * static_cast<size_t>(nk);
    // Each file's share of a round: the head and the tail fit in any, and
    // none is larger than the largest file, so small files take no more.
    int64_t most = 0;
    for (int i = 0; i < nfiles; ++i)
        most = std::max(most, files[i].count);
    const size_t whole = head_size + record * static_cast<size_t>(most) + 4;
    const size_t share =
        std::max(std::min(k_round_bytes / static_cast<size_t>(nfiles), whole), head_size + record + 4);
    model_array<unsigned char> buf;
    if (allocate(buf, static_cast<int64_t>(share) * nfiles, "write buffer") != 0)
        return 255;
    const int64_t per_round = record > 0 ? static_cast<int64_t>((share - head_size - 4) / record) : 0;
    for (int i = 0; i < nfiles; ++i) {
        std::memcpy(buf.data() + share * i, head, head_size);
        open[i].used = head_size;
    }
    for (bool more = true; more;) {
        more = false;
        // Gather: every thread on each file's records of the round in turn.
        for (int i = 0; i < nfiles; ++i) {
            open_file& f = open[i];
            if (f.ended)
                continue;
            const int64_t n = record > 0 ? std::min(per_round, files[i].count - f.done) : 0;
            unsigned char* out = buf.data() + share * i + f.used;
            const int32_t* nodes = files[i].nodes + f.done;
            for_chunks(n, [&](int64_t, int64_t begin, int64_t end) {
                for (int64_t k = begin; k < end; ++k)
                    std::memcpy(out + record * static_cast<size_t>(k), values + nk * static_cast<int64_t>(nodes[k]),
                                record);
            });
            f.done += n;
            f.used += record * static_cast<size_t>(n);
            if (f.done == files[i].count || record == 0) {
                std::memcpy(buf.data() + share * i + f.used, &tail, 4);
                f.used += 4;
                f.ended = true;
            } else {
                more = true;
            }
        }
        // Write: the files at the same time, one thread each.
#pragma omp parallel for schedule(static) if (nfiles > 1)
        for (int i = 0; i < nfiles; ++i) {
            open_file& f = open[i];
            if (f.used > 0 && std::fwrite(buf.data() + share * i, 1, f.used, f.fp.get()) != f.used)
                f.failed = true;
            f.used = 0;
        }
        for (int i = 0; i < nfiles; ++i)
            if (open[i].failed)
                return fail_at(open, files, i);
    }
    for (int i = 0; i < nfiles; ++i)
        if (close_written(open[i].fp, files[i].path) != 0) {
            for (open_file& f : open)
                f.fp.reset();
            return 255;
        }
    return 0;
}
