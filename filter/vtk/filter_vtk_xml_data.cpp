/*
 * Turns the DataArray elements of a VTK XML file into typed arrays in memory. A caller opens the
 * file, loads it (only the XML is parsed, the appended bytes stay on disk), describes an array
 * from its node, then asks for its values. The xml_file carries what those steps share: the handle
 * and size, the parsed document, the byte order, the header word size, the compressor and the
 * start of the appended data. Values take one of four routes, ascii, inline base64, appended
 * base64 or appended raw, and the binary ones end in a landing that swaps or converts them.
 * Failures are logged and returned as 255.
 */
#include "filter/vtk/filter_vtk_xml_data.h"

#include "filter/core/filter_log.h"
#include "filter/core/filter_parallel.h"
#include "filter/input/filter_record_reader.h"
#include "filter/input/filter_text_numbers.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

// Left open on purpose, without '>', since attributes such as the encoding may follow the name.
constexpr char k_appended_tag[] = "<AppendedData";
// Written over the buffer just after the AppendedData start tag, so the parser sees a complete
// document and never meets the binary bytes that follow in the file.
constexpr char k_closing[] = "</AppendedData></VTKFile>";
// The XML part is read in pieces of this size while the tag is looked for.
constexpr int64_t k_read_piece = int64_t{1} << 20;
// Ascii text is parsed in parallel pieces of about this many characters.
constexpr int64_t k_text_piece = int64_t{256} << 10;
// Base64 text is decoded in parallel pieces of this many characters (a
// multiple of 4).
constexpr int64_t k_base64_piece = int64_t{1} << 20;

// The four blanks of XML, whatever the locale. Unlike std::isspace it may be given a negative
// char, which non-ASCII bytes of the text can be.
bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Reads [at, at + n) of the file by positioned reads in parallel pieces;
// a file that ends before is reported as too short for `what`.
int read_bytes_at(const xml_file& f, int64_t at, int64_t n, char* dst, const std::string& what) {
    // The room is compared as f.size - at, not at + n, because offsets and lengths come from the
    // file and their sum could overflow. With size 100 and at 90, n may be 10 at most.
    if (at < 0 || n < 0 || at > f.size || n > f.size - at) {
        log_message(LOG_ERROR, "%s: file too short for %lld bytes at offset %lld (%lld bytes).\n", what.c_str(),
                    static_cast<long long>(n), static_cast<long long>(at), static_cast<long long>(f.size));
        return 255;
    }
    // Pieces of a parallel file are read by threads of their own, which
    // must not draw the progress line at once.
    if (omp_in_parallel()) {
        // One positioned read on the shared handle: it does not depend on the stream's file
        // position, so several threads can do this on the same file at once.
        if (read_at(fileno(f.fp.get()), dst, n, at))
            return 0;
        log_message(LOG_ERROR, "%s: can not read at offset %lld.\n", what.c_str(), static_cast<long long>(at));
        return 255;
    }
    // Outside a parallel region the record reader splits the read among threads. It is told the
    // file size and skips to the offset first, as its items are taken from where it stands.
    record_reader in(f.fp.get(), f.path.c_str(), f.size, false, int64_t{1} << 30);
    if (in.skip(at, what.c_str()) != 0)
        return 255;
    return in.items_into_parallel(dst, n, what.c_str());
}

// Line and column (from 1) of byte `offset` of the file.
void line_and_column(const xml_file& f, int64_t offset, int64_t& line, int64_t& column) {
    line = 1;
    column = 1;
    char buf[65536];
    for (int64_t at = 0; at < offset;) {
        const int64_t n = std::min<int64_t>(sizeof buf, offset - at);
        // The position only serves an error message, so a failed read just leaves the count
        // reached so far.
        if (!read_at(fileno(f.fp.get()), buf, n, at))
            return;
        for (int64_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        at += n;
    }
}

// The landing place of an array's bytes: the output array itself when its
// items are stored as the output holds them, else a buffer converted after.
template <typename T>
struct landing {
    model_array<T>& out;
    vtk_type type;
    int64_t items;
    model_array<unsigned char> buffer;

    // True only when the stored type and T match exactly. Float64 values wanted as float, or Int32
    // values wanted as int64_t, go through the buffer. Both place() and finish() ask this, so type
    // must not change between them.
    bool direct() const {
        return (std::is_same_v<T, float> && type == vtk_type::float32) ||
               (std::is_same_v<T, int64_t> && type == vtk_type::int64) ||
               (std::is_same_v<T, uint8_t> && type == vtk_type::uint8);
    }
    // Size of the array as stored, not as output: 1000 Float64 items are 8000 bytes here even when
    // out holds 4000 bytes of float. The sizes announced in the file are checked against this
    // number.
    int64_t bytes() const { return items * vtk_type_size(type); }
    // Where the bytes go: dst, which is null for an empty array. Returns 0 or
    // 255 after the allocation failed. The parallel reads, decoders and
    // decompressors that fill it fault its pages in, each its own part.
    int place(const char* name, unsigned char*& dst) {
        // The output is allocated but not filled, so its contents mean nothing until the caller
        // has written all bytes() bytes and finish() has returned 0.
        if (direct()) {
            if (allocate_untouched(out, items, name) != 0)
                return 255;
            dst = reinterpret_cast<unsigned char*>(out.data());
            return 0;
        }
        if (allocate_untouched(buffer, bytes(), name) != 0)
            return 255;
        dst = buffer.data();
        return 0;
    }
    // Swaps or converts what place() received.
    int finish(bool swap, const std::string& what) {
        // The branch is chosen at compile time, so the swap and convert code below is not built
        // for uint8_t.
        if constexpr (std::is_same_v<T, uint8_t>) {
            // Bytes are only ever landed as they are stored: no order to swap.
            if (direct())
                return 0;
            log_message(LOG_ERROR, "%s: not an array of bytes.\n", what.c_str());
            return 255;
        } else {
            // Values already in place need at most a byte swap, done in the output itself without
            // a second array.
            if (direct()) {
                if (swap) {
                    T* p = out.data();
#pragma omp parallel for schedule(static) if (items > k_parallel_min)
                    for (int64_t i = 0; i < items; ++i)
                        p[i] = byte_swapped(p[i]);
                }
                return 0;
            }
        }
        // From here the stored form sits in buffer and out is allocated beside it, so both are in
        // memory until the conversion ends.
        if (allocate_untouched(out, items, "converted array") != 0)
            return 255;
        if constexpr (std::is_same_v<T, float>) {
            convert_items(type, swap, buffer.data(), items, out.data());
        } else if constexpr (std::is_same_v<T, int64_t>) {
            // The result is the index of a value that does not convert, or negative when all did.
            // The message counts from 1, so index 0 is reported as value 1.
            const int64_t bad = convert_items(type, swap, buffer.data(), items, out.data());
            if (bad >= 0) {
                log_message(LOG_ERROR, "%s: value %lld is not an integer this reader can take.\n", what.c_str(),
                            static_cast<long long>(bad + 1));
                return 255;
            }
        }
        // Frees the stored copy at once, not when the landing goes out of scope.
        release(buffer);
        return 0;
    }
};

// Takes a position counted from 0 and logs it counted from 1. Returns 255 so that callers can
// return the call itself.
int bad_base64(const std::string& what, int64_t at) {
    log_message(LOG_ERROR, "%s: character %lld is not base64.\n", what.c_str(), static_cast<long long>(at + 1));
    return 255;
}

// The stored characters of a base64 run, inline or appended. chars(n) gives
// the first n of them (the small headers); decode() decodes a stretch of
// the run straight into its destination.
struct base64_source {
    // Both references must outlive the source; read_any keeps the string they need in its own
    // frame for the whole read.
    const xml_file& f;
    const std::string& what;
    const char* text = nullptr;  // inline: the whole run
    int64_t text_len = 0;
    // Also selects the mode: negative means the run is the inline text, anything else is an
    // absolute offset in the file and text is unused.
    int64_t file_at = -1;  // appended: where the run starts
    model_array<char> buf;

    // Whether the run holds n characters; logs when not.
    bool holds(int64_t n) const {
        // Inline text has a known end. An appended run has none of its own, so the only bound
        // there is the end of the file, and other arrays may follow within it.
        if (file_at < 0) {
            if (n <= text_len)
                return true;
            log_message(LOG_ERROR, "%s: base64 text of %lld characters ends before the %lld its sizes announce.\n",
                        what.c_str(), static_cast<long long>(text_len), static_cast<long long>(n));
            return false;
        }
        if (n <= f.size - file_at)
            return true;
        log_message(LOG_ERROR,
                    "%s: appended base64 data cut short: %lld characters announced at offset %lld, %lld in the "
                    "file.\n",
                    what.c_str(), static_cast<long long>(n), static_cast<long long>(file_at),
                    static_cast<long long>(f.size - file_at));
        return false;
    }

    // For appended data the characters are kept in buf, and a call for more of them reads the run
    // again from its start. That may move the buffer, so a pointer from an earlier call must not
    // be used after a longer request.
    const char* chars(int64_t n) {
        if (!holds(n))
            return nullptr;
        if (file_at < 0)
            return text;
        // A request no longer than what buf holds costs no read, which is why the first characters
        // can be asked for again cheaply.
        if (n > static_cast<int64_t>(buf.size()) &&
            (allocate(buf, n, "base64 text") != 0 || read_bytes_at(f, file_at, n, buf.data(), what) != 0))
            return nullptr;
        return buf.data();
    }

    // Decodes characters [from, from + n) of the run into dst, without the
    // first `skip` bytes they give (a size word encoded with the data):
    // dst_n bytes must remain. Pieces go in parallel, each read from the
    // file by its thread, so appended text never sits in memory whole.
    int decode(int64_t from, int64_t n, int64_t skip, unsigned char* dst, int64_t dst_n) {
        // Checked before anything is allocated or decoded, so a size that runs past the text or
        // the file ends here.
        if (!holds(from + n))
            return 255;
        // The last group tells how many bytes the run really gives: 8 characters ending in "=="
        // hold 8 / 4 * 3 - 2 = 4 bytes. A run shorter than one group leaves zeros here and so
        // counts as unpadded.
        char last[4] = {0, 0, 0, 0};
        if (n >= 4) {
            if (file_at < 0)
                std::memcpy(last, text + from + n - 4, 4);
            else if (read_bytes_at(f, file_at + from + n - 4, 4, last, what) != 0)
                return 255;
        }
        const int64_t pad = last[3] == '=' ? (last[2] == '=' ? 2 : 1) : 0;
        // The length must match exactly, which keeps the pieces below within dst. With a 4-byte
        // size word skipped and 5 bytes of data, 12 characters without padding give 9 = 4 + 5.
        if (n % 4 != 0 || (n == 0 ? 0 : n / 4 * 3 - pad) != skip + dst_n) {
            log_message(LOG_ERROR, "%s: base64 run of %lld characters does not hold the %lld bytes announced.\n",
                        what.c_str(), static_cast<long long>(n), static_cast<long long>(skip + dst_n));
            return 255;
        }
        const int64_t pieces = (n + k_base64_piece - 1) / k_base64_piece;
        // A parallel loop can not be left by a return, so each piece notes its outcome in its own
        // slot and the slots are looked at afterwards.
        std::vector<int64_t> bad(static_cast<size_t>(pieces), -1);
        std::vector<uint8_t> failed(static_cast<size_t>(pieces), 0);
        const int fd = file_at >= 0 ? fileno(f.fp.get()) : -1;
#pragma omp parallel for schedule(static) if (pieces > 1)
        for (int64_t p = 0; p < pieces; ++p) {
            const int64_t first = p * k_base64_piece;
            const int64_t len = std::min(k_base64_piece, n - first);
            model_array<char> own;
            const char* t = file_at < 0 ? text + from + first : nullptr;
            if (file_at >= 0) {
                if (!try_allocate(own, len) || !read_at(fd, own.data(), len, file_at + from + first)) {
                    failed[p] = 1;
                    continue;
                }
                t = own.data();
            }
            // Padding may end the run only.
            if (p + 1 < pieces && t[len - 1] == '=') {
                bad[p] = first + len - 1;
                continue;
            }
            // Pieces are whole groups of 4 characters, so each knows its place without the others.
            // Piece 1 starts at character 1048576, byte 786432 of the decoded run; with 4 bytes
            // skipped it lands at dst + 786428.
            const int64_t out_at = first / 4 * 3;
            if (out_at >= skip) {
                const int64_t r = decode_base64(t, len, dst + out_at - skip);
                bad[p] = r >= 0 ? first + r : -1;
                continue;
            }
            // The piece that holds the skipped bytes is decoded aside and only the rest copied,
            // since decoding it in place would write before dst. Callers skip 0 or one size word
            // of 4 or 8 bytes, so only the first piece can come here.
            model_array<unsigned char> head;
            const int64_t got = len / 4 * 3 - (p + 1 == pieces ? pad : 0);
            // Room for the full groups, padding not taken off; got is the count of real bytes
            // among them.
            if (!try_allocate(head, len / 4 * 3)) {
                failed[p] = 1;
                continue;
            }
            const int64_t r = decode_base64(t, len, head.data());
            bad[p] = r >= 0 ? first + r : -1;
            if (r < 0 && got > skip - out_at)
                std::memcpy(dst, head.data() + (skip - out_at), static_cast<size_t>(got - (skip - out_at)));
        }
        // Going through the pieces in order reports the failure nearest the start of the run,
        // whichever thread finished first.
        for (int64_t p = 0; p < pieces; ++p) {
            if (failed[p]) {
                log_message(LOG_ERROR, "%s: can not read or hold base64 text at character %lld.\n", what.c_str(),
                            static_cast<long long>(from + p * k_base64_piece + 1));
                return 255;
            }
            if (bad[p] >= 0)
                return bad_base64(what, from + bad[p]);
        }
        return 0;
    }
};

// Header words decoded from the first `chars` characters (whole groups).
int decode_words(base64_source& src, int64_t chars, model_array<unsigned char>& words, const std::string& what) {
    // Null means that the run is too short or could not be read, and that is already logged.
    const char* t = src.chars(chars);
    if (t == nullptr || allocate(words, chars / 4 * 3, "array header") != 0)
        return 255;
    // The characters are checked as a run of their own before they are decoded.
    const int64_t n = base64_size(t, chars);
    if (n < 0)
        return bad_base64(what, 0);
    const int64_t bad = decode_base64(t, chars, words.data());
    return bad >= 0 ? bad_base64(what, bad) : 0;
}

// Common end of the compressed routes, inline and appended. The uncompressed size from the header
// must equal what the array needs before any output is allocated, then the block sizes are
// checked, and only then are the blocks unpacked into the landing place.
template <typename T>
int compressed_tail(const xml_file& f, vtk_block_header& h, landing<T>& land, const unsigned char* blocks,
                    const std::string& what) {
    if (h.raw != land.bytes()) {
        log_message(LOG_ERROR, "%s: compressed data of %lld bytes, %lld expected.\n", what.c_str(),
                    static_cast<long long>(h.raw), static_cast<long long>(land.bytes()));
        return 255;
    }
    if (check_block_sizes(f.compressor, h, blocks, what.c_str()) != 0)
        return 255;
    unsigned char* dst = nullptr;
    if (land.place("array data", dst) != 0 || decompress_blocks(f.compressor, h, blocks, dst, what.c_str()) != 0)
        return 255;
    return land.finish(f.swap, what);
}

// The size word must match the expected bytes exactly, longer data being refused as well as
// shorter. Comparing as unsigned keeps a huge 64-bit word from turning negative.
template <typename T>
int uncompressed_size_check(uint64_t announced, landing<T>& land, const std::string& what) {
    if (announced != static_cast<uint64_t>(land.bytes())) {
        log_message(LOG_ERROR, "%s: %llu bytes of data, %lld expected.\n", what.c_str(),
                    static_cast<unsigned long long>(announced), static_cast<long long>(land.bytes()));
        return 255;
    }
    return 0;
}

// A binary (base64) array, inline or appended.
template <typename T>
int read_base64(const xml_file& f, base64_source& src, landing<T>& land, const std::string& what) {
    const int w = f.word_bytes;
    model_array<unsigned char> words;
    // Without a compressor the run starts with one size word, and the two ways of encoding it have
    // to be told apart.
    if (f.compressor == vtk_compressor::none) {
        // The size word alone, padded, or run on into the data.
        const int64_t first = base64_chars(w);
        if (decode_words(src, first, words, what) != 0)
            return 255;
        const uint64_t n = header_word(words.data(), 0, w, f.swap);
        if (uncompressed_size_check(n, land, what) != 0)
            return 255;
        // A word encoded by itself ends in padding: 4 bytes become 8 characters ending in "==", 8
        // bytes become 12 ending in "=". If the data runs on, those same characters are filled
        // with its first bytes instead. In the first case the data starts a new run at character
        // first, in the second the whole run is decoded and the word skipped.
        const bool alone = src.chars(first)[first - 1] == '=';
        unsigned char* dst = nullptr;
        if (land.place("array data", dst) != 0)
            return 255;
        const int rc = alone ? src.decode(first, base64_chars(land.bytes()), 0, dst, land.bytes())
                             : src.decode(0, base64_chars(w + land.bytes()), w, dst, land.bytes());
        return rc != 0 ? 255 : land.finish(f.swap, what);
    }
    // Compressed: the three counts tell the header's length; the header is
    // encoded on its own, the blocks after it.
    if (decode_words(src, base64_chars(3 * w), words, what) != 0)
        return 255;
    vtk_block_header h;
    // Whatever the file holds after the counts bounds the block count.
    const int64_t avail = (src.file_at >= 0 ? f.size - src.file_at : src.text_len) / 4 * 3;
    if (read_block_counts(words.data(), w, f.swap, avail, h, what.c_str()) != 0)
        return 255;
    // The whole header, counts included, is one run and so is decoded again from its start. With
    // 4-byte words and 2 blocks it has (3 + 2) * 4 = 20 bytes, which take 28 characters, and the
    // blocks start at character 28.
    const int64_t header_chars = base64_chars((3 + h.nblocks) * w);
    if (decode_words(src, header_chars, words, what) != 0 ||
        read_block_sizes(words.data() + 3 * w, w, f.swap, avail, h, what.c_str()) != 0)
        return 255;
    model_array<unsigned char> blocks;
    // The room is checked before the allocation, so that a wrong compressed size is reported as
    // such and does not first claim the memory.
    if (!src.holds(header_chars + base64_chars(h.compressed)) ||
        allocate(blocks, h.compressed, "compressed data") != 0 ||
        src.decode(header_chars, base64_chars(h.compressed), 0, blocks.data(), h.compressed) != 0)
        return 255;
    return compressed_tail(f, h, land, blocks.data(), what);
}

// An appended raw array at file offset `at`.
template <typename T>
int read_raw(const xml_file& f, int64_t at, landing<T>& land, const std::string& what) {
    const int w = f.word_bytes;
    // Large enough for three header words of 8 bytes, the longest fixed part.
    unsigned char counts[24];
    if (f.compressor == vtk_compressor::none) {
        if (read_bytes_at(f, at, w, reinterpret_cast<char*>(counts), what) != 0 ||
            uncompressed_size_check(header_word(counts, 0, w, f.swap), land, what) != 0)
            return 255;
        // Looked at before the landing place is allocated. The difference can not be negative,
        // because the size word before the data has just been read.
        if (land.bytes() > f.size - at - w) {
            log_message(LOG_ERROR, "%s: appended data cut short: %lld bytes at offset %lld, %lld in the file.\n",
                        what.c_str(), static_cast<long long>(land.bytes()), static_cast<long long>(at + w),
                        static_cast<long long>(f.size - at - w));
            return 255;
        }
        unsigned char* dst = nullptr;
        if (land.place("array data", dst) != 0 ||
            read_bytes_at(f, at + w, land.bytes(), reinterpret_cast<char*>(dst), what) != 0)
            return 255;
        return land.finish(f.swap, what);
    }
    if (read_bytes_at(f, at, 3 * w, reinterpret_cast<char*>(counts), what) != 0)
        return 255;
    vtk_block_header h;
    // What is left of the file after the three counts. It bounds the block count, and less the
    // size table it bounds the blocks themselves.
    const int64_t avail = f.size - at - 3 * w;
    if (read_block_counts(counts, w, f.swap, avail, h, what.c_str()) != 0)
        return 255;
    // The layout is three counts, one size word per block, then the blocks back to back. With
    // 8-byte words and 2 blocks the sizes start at byte 24 and the blocks at byte 40.
    model_array<unsigned char> sizes;
    if (allocate(sizes, h.nblocks * w, "block sizes") != 0 ||
        read_bytes_at(f, at + 3 * w, h.nblocks * w, reinterpret_cast<char*>(sizes.data()), what) != 0 ||
        read_block_sizes(sizes.data(), w, f.swap, avail - h.nblocks * w, h, what.c_str()) != 0)
        return 255;
    model_array<unsigned char> blocks;
    if (allocate(blocks, h.compressed, "compressed data") != 0 ||
        read_bytes_at(f, at + (3 + h.nblocks) * w, h.compressed, reinterpret_cast<char*>(blocks.data()), what) != 0)
        return 255;
    return compressed_tail(f, h, land, blocks.data(), what);
}

// One ascii number into T; false when the token is none.
template <typename T>
bool parse_number(const char* b, const char* e, vtk_type type, T& v) {
    // The declared type decides which spellings are allowed: "1.5" is refused in an integer array
    // even when the output is float.
    const bool real = type == vtk_type::float32 || type == vtk_type::float64;
    // std::from_chars takes no leading plus sign, so it is stepped over here.
    if (b < e && *b == '+')
        ++b;
    if constexpr (std::is_same_v<T, float>) {
        if (!real) {
            // Read as an integer first, signed, then unsigned for UInt64 values above the signed
            // range such as 18446744073709551615. In both cases the whole token must be used up.
            int64_t i = 0;
            auto r = std::from_chars(b, e, i);
            if (r.ptr == e && r.ec == std::errc()) {
                v = static_cast<float>(i);
                return true;
            }
            uint64_t u = 0;
            auto q = std::from_chars(b, e, u);
            v = static_cast<float>(u);
            return q.ptr == e && q.ec == std::errc();
        }
        const char* end = nullptr;
        // The quick parser counts only if it took the whole token; anything else is left to
        // std::from_chars to decide.
        if (fast_float_until(b, e, v, end, [](char c) { return is_space(c); }) && end == e)
            return true;
        auto r = std::from_chars(b, e, v);
        // Beyond the float range: an infinity or a zero, as the rounding gives.
        if (r.ptr == e && r.ec == std::errc::result_out_of_range) {
            double d = 0;
            std::from_chars(b, e, d);
            v = static_cast<float>(d);
            return true;
        }
        return r.ptr == e && r.ec == std::errc();
    } else {
        auto r = std::from_chars(b, e, v);
        if (r.ptr == e && r.ec == std::errc())
            return true;
        if (!real)
            return false;
        // A real array may still be asked for as integers, as long as the values are whole: "3.0"
        // and "1e3" give 3 and 1000, "2.5" is refused.
        double d = 0;
        auto q = std::from_chars(b, e, d);
        // The upper bound is exclusive because 2^63 itself does not fit int64_t. Written as a
        // negated range, the test also refuses NaN, for which both comparisons are false.
        if (q.ptr != e || q.ec != std::errc() || !(d >= -9223372036854775808.0 && d < 9223372036854775808.0) ||
            std::trunc(d) != d)
            return false;
        v = static_cast<int64_t>(d);
        return true;
    }
}

// Ascii text: counted, then parsed, in parallel pieces that start at a
// token.
template <typename T>
int read_ascii(const data_array& a, const std::string& what, int64_t items, model_array<T>& out) {
    const char* text = a.text;
    const int64_t n = a.text_len;
    // Piece p covers [cut[p], cut[p + 1]). Each inner cut is moved forward to a blank, so no
    // number is split between two pieces.
    std::vector<int64_t> cut{0};
    for (int64_t at = k_text_piece; at < n; at += k_text_piece) {
        // A token longer than a piece can push the previous cut past this start. Starting from
        // that cut keeps the cuts in order; a repeated one only makes an empty piece.
        int64_t c = std::max(at, cut.back());
        while (c < n && !is_space(text[c]))
            ++c;
        if (c >= n)
            break;
        cut.push_back(c);
    }
    cut.push_back(n);
    const int64_t pieces = static_cast<int64_t>(cut.size()) - 1;
    // One slot more than pieces: each piece stores its count at p + 1, and the running sum then
    // makes count[p] the first output index of piece p. Counts of 3 and 2 become 0, 3, 5, so the
    // second piece writes from out[3].
    std::vector<int64_t> count(static_cast<size_t>(pieces) + 1, 0);
#pragma omp parallel for schedule(static) if (pieces > 1)
    for (int64_t p = 0; p < pieces; ++p) {
        int64_t k = 0;
        bool in_token = false;
        for (int64_t i = cut[p]; i < cut[p + 1]; ++i) {
            const bool s = is_space(text[i]);
            // Adds one at the first character of a token only. Starting outside a token is right
            // for every piece, since a cut falls on a blank or on the start of the text.
            k += !s && !in_token;
            in_token = !s;
        }
        count[p + 1] = k;
    }
    for (int64_t p = 0; p < pieces; ++p)
        count[p + 1] += count[p];
    // The count must match exactly before anything is parsed, because the second pass writes to
    // out without a bounds check.
    if (count[pieces] != items) {
        log_message(LOG_ERROR, "%s: %lld numbers in the text, %lld expected.\n", what.c_str(),
                    static_cast<long long>(count[pieces]), static_cast<long long>(items));
        return 255;
    }
    if (allocate_populated(out, items, "array data") != 0)
        return 255;
    std::vector<int64_t> bad(static_cast<size_t>(pieces), -1);
#pragma omp parallel for schedule(static) if (pieces > 1)
    for (int64_t p = 0; p < pieces; ++p) {
        int64_t k = count[p];
        for (int64_t i = cut[p]; i < cut[p + 1];) {
            if (is_space(text[i])) {
                ++i;
                continue;
            }
            int64_t j = i;
            while (j < cut[p + 1] && !is_space(text[j]))
                ++j;
            // Only the first bad token of a piece is kept. As the pieces are then looked through
            // in order, the one reported is the earliest in the text.
            if (!parse_number(text + i, text + j, a.type, out[k]) && bad[p] < 0)
                bad[p] = i;
            ++k;
            i = j;
        }
    }
    for (int64_t b : bad) {
        if (b >= 0) {
            int64_t e = b;
            while (e < n && !is_space(text[e]))
                ++e;
            log_message(LOG_ERROR, "%s: %s is not a %s number.\n", what.c_str(),
                        quoted(std::string_view(text + b, static_cast<size_t>(e - b))).c_str(), a.type_name.c_str());
            return 255;
        }
    }
    return 0;
}

// Chooses the route by format. The string made here and the landing's reference to out must last
// until the read returns.
template <typename T>
int read_any(const xml_file& f, const data_array& a, int64_t items, model_array<T>& out) {
    const std::string what = array_what(f, a);
    if (!a.numeric) {
        log_message(LOG_ERROR, "%s: type %s is not numeric.\n", what.c_str(), a.type_name.c_str());
        return 255;
    }
    // Keeps items times an item size of up to 8 bytes within int64_t, which landing::bytes()
    // relies on.
    if (items < 0 || items > std::numeric_limits<int64_t>::max() / 8) {
        log_message(LOG_ERROR, "%s: %lld values can not be read.\n", what.c_str(), static_cast<long long>(items));
        return 255;
    }
    if constexpr (std::is_same_v<T, uint8_t>) {
        // Bytes have no ascii route and no conversion, so the array must be declared as UInt8 and
        // stored in binary form.
        if (a.format == array_format::ascii || a.type != vtk_type::uint8) {
            log_message(LOG_ERROR, "%s: not an array of bytes.\n", what.c_str());
            return 255;
        }
    } else if (a.format == array_format::ascii) {
        return read_ascii(a, what, items, out);
    }
    landing<T> land{out, a.type, items, {}};
    if (a.format == array_format::appended) {
        if (f.appended_at < 0) {
            log_message(LOG_ERROR, "%s: format appended, but the file has no AppendedData section.\n", what.c_str());
            return 255;
        }
        // Offsets count from the byte after the '_' marker. An offset equal to the section's
        // length passes here, and the read of the size word then reports the file as too short.
        if (a.offset < 0 || a.offset > f.size - f.appended_at) {
            log_message(LOG_ERROR, "%s: offset %lld beyond the appended data (%lld bytes).\n", what.c_str(),
                        static_cast<long long>(a.offset), static_cast<long long>(f.size - f.appended_at));
            return 255;
        }
        if (!f.appended_base64)
            return read_raw(f, f.appended_at + a.offset, land, what);
        base64_source src{f, what, nullptr, 0, -1, {}};
        src.file_at = f.appended_at + a.offset;
        return read_base64(f, src, land, what);
    }
    // Inline base64: white space around it, and (rarely) inside it.
    const char* t = a.text;
    int64_t n = a.text_len;
    while (n > 0 && is_space(*t)) {
        ++t;
        --n;
    }
    while (n > 0 && is_space(t[n - 1]))
        --n;
    model_array<char> packed;
    // The copy is made only when blanks lie inside the text; otherwise the characters are decoded
    // from where the parser left them.
    if (std::find_if(t, t + n, is_space) != t + n) {
        if (allocate(packed, n, "base64 text") != 0)
            return 255;
        n = std::remove_copy_if(t, t + n, packed.begin(), is_space) - packed.begin();
        t = packed.data();
    }
    base64_source src{f, what, nullptr, 0, -1, {}};
    src.text = t;
    src.text_len = n;
    return read_base64(f, src, land, what);
}

}  // namespace

// Has to come before load_xml_file. The size taken here is the limit that later reads, offsets and
// announced sizes are held against.
int open_xml_file(const std::string& path, xml_file& f) {
    f.path = path;
    f.fp.reset(open_input(path.c_str(), "rb"));
    if (!f.fp) {
        log_message(LOG_ERROR, "can not open %s .\n", path.c_str());
        return 255;
    }
    f.size = file_size(f.fp.get());
    if (f.size < 0) {
        log_message(LOG_ERROR, "%s: can not take the file size.\n", path.c_str());
        return 255;
    }
    return 0;
}

int load_xml_file(xml_file& f) {
    const char* path = f.path.c_str();
    // Read until the appended section's tag, or the whole file.
    int64_t have = 0;
    // Each growth leaves room for k_closing after the bytes read, so the closing tags can be
    // copied in later without a resize. It may move the buffer, which is why positions are kept as
    // offsets and not as pointers.
    auto more = [&]() {
        const int64_t n = std::min(k_read_piece, f.size - have);
        if (!try_alloc([&] { f.text.resize(static_cast<size_t>(have + n) + sizeof k_closing); })) {
            log_message(LOG_ERROR, "can not allocate memory(%s).\n", "XML text");
            return false;
        }
        if (!read_at(fileno(f.fp.get()), f.text.data() + have, n, have)) {
            log_message(LOG_ERROR, "%s: can not read at offset %lld.\n", path, static_cast<long long>(have));
            return false;
        }
        have += n;
        return true;
    };
    int64_t tag = -1;
    const int64_t tag_len = static_cast<int64_t>(sizeof k_appended_tag) - 1;
    if (!more())
        return 255;
    for (int64_t from = 0;;) {
        const char* hit = static_cast<const char*>(memmem(f.text.data() + from, static_cast<size_t>(have - from),
                                                          k_appended_tag, static_cast<size_t>(tag_len)));
        if (hit != nullptr) {
            tag = hit - f.text.data();
            break;
        }
        if (have >= f.size)
            break;
        // Steps back by the tag's length, so that a tag split between two pieces is found whole in
        // the next search.
        from = std::max<int64_t>(0, have - tag_len);
        if (!more())
            return 255;
    }
    int64_t parsed = have;
    if (tag >= 0) {
        // The start tag's end (read on when the tag straddles a piece), then
        // the '_' after blanks.
        int64_t close = tag + tag_len;
        for (;; ++close) {
            if (close >= have && (have >= f.size || !more()))
                break;
            if (f.text[close] == '>')
                break;
        }
        if (close >= have) {
            log_message(LOG_ERROR, "%s: the AppendedData tag at offset %lld is not closed.\n", path,
                        static_cast<long long>(tag));
            return 255;
        }
        // A '/' before the '>' marks a section without content. appended_at is then not set, and
        // an array that refers to appended data is refused later.
        if (f.text[close - 1] != '/') {
            // Read byte by byte from the file, as the blanks and the '_' may lie beyond the text
            // loaded so far.
            int64_t u = close + 1;
            char c = 0;
            while (u < f.size && read_at(fileno(f.fp.get()), &c, 1, u) && is_space(c))
                ++u;
            if (u >= f.size || c != '_') {
                log_message(LOG_ERROR, "%s: no '_' starts the appended data after offset %lld.\n", path,
                            static_cast<long long>(close + 1));
                return 255;
            }
            f.appended_at = u + 1;
            parsed = close + 1;
            // The bytes after the tag in the buffer are overwritten; the appended data is read
            // from the file, so nothing is lost.
            std::memcpy(f.text.data() + parsed, k_closing, sizeof k_closing - 1);
            parsed += static_cast<int64_t>(sizeof k_closing) - 1;
        } else {
            // An empty section: the rest is XML.
            while (have < f.size) {
                if (!more())
                    return 255;
            }
            parsed = have;
        }
    }
    // Length of the part that really comes from the file. An error offset that falls in the added
    // closing tags is drawn back to it, so the line and column exist in the file.
    const int64_t xml_len = f.appended_at >= 0 ? parsed - static_cast<int64_t>(sizeof k_closing) + 1 : parsed;
    pugi::xml_parse_result r =
        f.doc.load_buffer_inplace(f.text.data(), static_cast<size_t>(parsed), pugi::parse_default, pugi::encoding_utf8);
    if (!r) {
        int64_t line = 0, column = 0;
        line_and_column(f, std::min<int64_t>(r.offset, xml_len), line, column);
        log_message(LOG_ERROR, "%s: malformed XML at line %lld, column %lld: %s.\n", path, static_cast<long long>(line),
                    static_cast<long long>(column), r.description());
        return 255;
    }
    f.root = f.doc.document_element();
    if (std::strcmp(f.root.name(), "VTKFile") != 0) {
        log_message(LOG_ERROR, "%s: not a VTK XML file (its root element is <%s>, not <VTKFile>).\n", path,
                    f.root.name());
        return 255;
    }
    const std::string order = f.root.attribute("byte_order").as_string("LittleEndian");
    if (order != "LittleEndian" && order != "BigEndian") {
        log_message(LOG_ERROR, "%s: unknown byte_order \"%s\".\n", path, order.c_str());
        return 255;
    }
    // Big-endian data is what gets swapped, which takes the host to be little-endian.
    f.swap = order == "BigEndian";
    const std::string header = f.root.attribute("header_type").as_string("UInt32");
    if (header != "UInt32" && header != "UInt64") {
        log_message(LOG_ERROR, "%s: unknown header_type \"%s\" (UInt32 or UInt64).\n", path, header.c_str());
        return 255;
    }
    // Width of the size words in front of binary data, used by the raw and the base64 routes
    // alike.
    f.word_bytes = header == "UInt64" ? 8 : 4;
    const char* compressor = f.root.attribute("compressor").as_string();
    if (!vtk_compressor_of(compressor, f.compressor)) {
        log_message(LOG_ERROR, "%s: unknown compressor \"%s\".\n", path, compressor);
        return 255;
    }
    if (f.appended_at >= 0) {
        // Only the start tag of the section was parsed, but its attributes are all there.
        const std::string encoding = f.root.child("AppendedData").attribute("encoding").as_string("raw");
        if (encoding != "raw" && encoding != "base64") {
            log_message(LOG_ERROR, "%s: unknown AppendedData encoding \"%s\".\n", path, encoding.c_str());
            return 255;
        }
        f.appended_base64 = encoding == "base64";
    }
    return 0;
}

// Fills a from the node without reading any binary values. The name is set first because the error
// messages are built from it.
int describe_array(const xml_file& f, pugi::xml_node n, data_array& a) {
    a.name = n.attribute("Name").as_string();
    a.type_name = n.attribute("type").as_string();
    // String and Bit arrays are described but marked as not numeric, so a file that holds them can
    // still be gone through; asking for their values is what fails.
    a.numeric = vtk_type_of(a.type_name, a.type);
    if (!a.numeric && a.type_name != "String" && a.type_name != "Bit") {
        log_message(LOG_ERROR, "%s: unknown data type \"%s\".\n", array_what(f, a).c_str(), a.type_name.c_str());
        return 255;
    }
    int64_t nc = 1;
    if (attr_int64(f, n, "NumberOfComponents", 1, nc) != 0)
        return 255;
    if (nc < 1 || nc > 4096) {
        log_message(LOG_ERROR, "%s: NumberOfComponents %lld out of range.\n", array_what(f, a).c_str(),
                    static_cast<long long>(nc));
        return 255;
    }
    a.ncomponents = static_cast<int32_t>(nc);
    const std::string format = n.attribute("format").as_string("ascii");
    if (format == "ascii")
        a.format = array_format::ascii;
    else if (format == "binary")
        a.format = array_format::binary;
    else if (format == "appended")
        a.format = array_format::appended;
    else {
        log_message(LOG_ERROR, "%s: unknown format \"%s\".\n", array_what(f, a).c_str(), format.c_str());
        return 255;
    }
    if (a.format == array_format::appended) {
        // Tested on its own because attr_int64 would put the fallback 0 for a missing offset and
        // the array would be read from the wrong place.
        if (n.attribute("offset").empty()) {
            log_message(LOG_ERROR, "%s: format appended without an offset.\n", array_what(f, a).c_str());
            return 255;
        }
        if (attr_int64(f, n, "offset", 0, a.offset) != 0)
            return 255;
    } else {
        // Points into the parsed document, not to a copy, and is valid only while f.doc lives.
        a.text = n.text().get();
        a.text_len = static_cast<int64_t>(std::strlen(a.text));
    }
    return 0;
}

std::string array_what(const xml_file& f, const data_array& a) {
    return f.path + ": DataArray \"" + a.name + "\"";
}

// Any numeric type is taken and converted to float, so Float64 values lose precision and large
// integers are rounded.
int read_values(const xml_file& f, const data_array& a, int64_t items, model_array<float>& out) {
    return read_any(f, a, items, out);
}

// For values that must stay exact: one that is not representable as int64_t makes the whole read
// fail instead of being rounded.
int read_values(const xml_file& f, const data_array& a, int64_t items, model_array<int64_t>& out) {
    return read_any(f, a, items, out);
}

int read_bytes(const xml_file& f, const data_array& a, int64_t items, model_array<uint8_t>& out) {
    return read_any(f, a, items, out);
}

namespace {

int bad_attr(const xml_file& f, pugi::xml_node n, const char* attr) {
    log_message(LOG_ERROR, "%s: bad %s=\"%s\" in <%s>.\n", f.path.c_str(), attr, n.attribute(attr).as_string(),
                n.name());
    return 255;
}

}  // namespace

// The fallback is for a missing attribute only; one that is there but malformed is an error. v is
// left as it was on failure, since the number is parsed into k first.
int attr_int64(const xml_file& f, pugi::xml_node n, const char* attr, int64_t fallback, int64_t& v) {
    pugi::xml_attribute at = n.attribute(attr);
    if (at.empty()) {
        v = fallback;
        return 0;
    }
    int64_t k = 0;
    if (attr_int64s(f, n, attr, 1, &k) != 0)
        return 255;
    v = k;
    return 0;
}

// Exactly count integers parted by blanks: with count 6, "0 4 0 4 0 0" passes, while five or seven
// numbers fail. A missing attribute fails too. On failure v may already hold the numbers before
// the bad one.
int attr_int64s(const xml_file& f, pugi::xml_node n, const char* attr, int count, int64_t* v) {
    const char* s = n.attribute(attr).as_string();
    const char* e = s + std::strlen(s);
    for (int i = 0; i < count; ++i) {
        while (s < e && is_space(*s))
            ++s;
        auto r = std::from_chars(s, e, v[i]);
        // The character after the number must be a blank or the end, so "3.5" is refused and not
        // taken as 3.
        if (r.ptr == s || r.ec != std::errc() || (r.ptr < e && !is_space(*r.ptr)))
            return bad_attr(f, n, attr);
        s = r.ptr;
    }
    while (s < e && is_space(*s))
        ++s;
    return s == e ? 0 : bad_attr(f, n, attr);
}

// As attr_int64s, but a missing attribute copies count values from fallback, which must hold that
// many.
int attr_doubles(const xml_file& f, pugi::xml_node n, const char* attr, int count, const double* fallback, double* v) {
    pugi::xml_attribute at = n.attribute(attr);
    if (at.empty()) {
        std::copy(fallback, fallback + count, v);
        return 0;
    }
    const char* s = at.as_string();
    const char* e = s + std::strlen(s);
    for (int i = 0; i < count; ++i) {
        while (s < e && is_space(*s))
            ++s;
        auto r = std::from_chars(s, e, v[i]);
        // std::from_chars also accepts "inf" and "nan", so finiteness is tested separately.
        if (r.ptr == s || r.ec != std::errc() || (r.ptr < e && !is_space(*r.ptr)) || !std::isfinite(v[i]))
            return bad_attr(f, n, attr);
        s = r.ptr;
    }
    while (s < e && is_space(*s))
        ++s;
    return s == e ? 0 : bad_attr(f, n, attr);
}
