#include "filter/input/filter_record_reader.h"

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_progress.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int64_t k_progress_bytes = int64_t(64) << 10;


}  // namespace

bool read_at(int fd, char* dst, int64_t n, int64_t offset) {
    int64_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, dst + done, static_cast<size_t>(n - done), static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

int probe_record_file(std::FILE* fp, const char* path, const char* first_what, int64_t& size, int32_t& first) {
    size = file_size(fp);
    if (size < 0) {
        log_message(LOG_ERROR, "%s: can not take the file size.\n", path);
        return 255;
    }
    if (size < 4 || std::fread(&first, 4, 1, fp) != 1) {
        log_message(LOG_ERROR, "%s: file too short for %s (%lld bytes).\n", path, first_what,
                    static_cast<long long>(size));
        return 255;
    }
    if (fseeko(fp, 0, SEEK_SET) != 0) {
        log_message(LOG_ERROR, "%s: can not seek to the start.\n", path);
        return 255;
    }
    return 0;
}

int record_reader::need(int64_t count, int64_t each, const char* what) const {
    if (count < 0 || each < 0 || each > std::numeric_limits<int64_t>::max() - framing())
        return too_short(what);
    const int64_t per = each + framing();
    if (per > 0 && count > (size_ - pos_) / per)
        return too_short(what);
    return 0;
}

int record_reader::need_bytes(int64_t n, const char* what) const {
    if (n < 0 || n > size_ - pos_)
        return too_short(what);
    return 0;
}

int record_reader::skip(int64_t n, const char* what) {
    if (need_bytes(n, what) != 0)
        return 255;
    if (n > 0 && fseeko(fp_, static_cast<off_t>(n), SEEK_CUR) != 0) {
        failed_ = true;
        if (!quiet_)
            log_message(LOG_ERROR, "%s: can not seek over %s at offset %lld.\n", path_, what,
                        static_cast<long long>(pos_));
        return 255;
    }
    pos_ += n;
    return 0;
}

int record_reader::record(void* dst, int64_t n, const char* what) {
    if (open_record(n, what) != 0 || bytes(dst, n, what) != 0)
        return 255;
    return close_record(what);
}

int record_reader::open_record(int64_t n, const char* what) {
    if (need(1, n, what) != 0)
        return 255;
    return marker(what);
}

int record_reader::close_record(const char* what) {
    return marker(what);
}

int record_reader::too_short(const char* what) const {
    failed_ = true;
    if (!quiet_)
        log_message(LOG_ERROR, "%s: file too short for %s (offset %lld, %lld bytes left).\n", path_, what,
                    static_cast<long long>(pos_), static_cast<long long>(size_ - pos_));
    return 255;
}

int record_reader::marker(const char* what) {
    if (!framed_)
        return 0;
    unsigned char m[4];
    return bytes(m, 4, what);
}

int record_reader::bytes(void* dst, int64_t n, const char* what) {
    if (n <= 0)
        return 0;
    if (n > size_ - pos_ || std::fread(dst, 1, static_cast<size_t>(n), fp_) != static_cast<size_t>(n)) {
        failed_ = true;
        if (!quiet_)
            log_message(LOG_ERROR, "%s: can not read %s at offset %lld.\n", path_, what,
                        static_cast<long long>(pos_));
        return 255;
    }
    pos_ += n;
    // Small items (markers, headers) are too many to be worth a redraw.
    if (n >= k_progress_bytes)
        progress_bytes(pos_, size_);
    return 0;
}

int record_reader::read_pieces_at(void* dst, int64_t n, int64_t step, const char* what) {
    if (n <= 0)
        return 0;
    const int64_t npieces = (n + step - 1) / step;
    model_array<int64_t> failed_at;
    if (!try_allocate(failed_at, npieces)) {
        log_message(LOG_ERROR, "can not allocate memory(%s).\n", "read pieces");
        return 255;
    }
    const int fd = fileno(fp_);
    char* out = static_cast<char*>(dst);
    const int64_t start = pos_;
#pragma omp parallel for schedule(static) if (npieces > 1)
    for (int64_t p = 0; p < npieces; ++p) {
        const int64_t first = p * step;
        const int64_t len = std::min(step, n - first);
        failed_at[p] = read_at(fd, out + first, len, start + first) ? -1 : start + first;
    }
    return end_pieces(failed_at, start, n, what);
}

int record_reader::end_pieces(const model_array<int64_t>& failed_at, int64_t start, int64_t n, const char* what) {
    const int64_t npieces = static_cast<int64_t>(failed_at.size());
    for (int64_t p = 0; p < npieces; ++p) {
        if (failed_at[p] >= 0) {
            failed_ = true;
            if (!quiet_)
                log_message(LOG_ERROR, "%s: can not read %s at offset %lld.\n", path_, what,
                            static_cast<long long>(failed_at[p]));
            return 255;
        }
    }
    // The stream's own reads go on after the items.
    if (fseeko(fp_, static_cast<off_t>(start + n), SEEK_SET) != 0) {
        failed_ = true;
        if (!quiet_)
            log_message(LOG_ERROR, "%s: can not seek over %s at offset %lld.\n", path_, what,
                        static_cast<long long>(start));
        return 255;
    }
    pos_ = start + n;
    progress_bytes(pos_, size_);
    return 0;
}
