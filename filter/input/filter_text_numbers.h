#pragma once

// Tokens and numbers of a text line, parsed exactly: integers as written,
// reals as the correctly rounded float (what std::from_chars gives), with the
// common short forms taken without the general parse.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

// Blanks between tokens: a carriage return counts as one, so CR LF lines
// need no care.
inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Tokens of one line. A failed read leaves p at the start of the token, for
// the message.
struct tokens {
    const char* p;
    const char* e;
    explicit tokens(std::string_view line) : p(line.data()), e(line.data() + line.size()) {}
    bool skip() {
        while (p < e && is_blank(*p))
            ++p;
        return p < e;
    }
    std::string_view token() const {
        const char* q = p;
        while (q < e && !is_blank(*q))
            ++q;
        return std::string_view(p, static_cast<size_t>(q - p));
    }
    bool next(std::string_view& t) {
        if (!skip())
            return false;
        t = token();
        p += t.size();
        return true;
    }
    // A number must fill its token.
    bool ends_token(const char* q) const { return q == e || is_blank(*q); }
};

// How a number read went: missing (the line ended), bad (no number fills the
// token) or out of the type's range.
enum class num { ok, missing, bad, range };

// Skips one leading '+', which from_chars does not take.
inline const char* after_plus(const char* b, const char* e) {
    if (b < e && *b == '+' && b + 1 < e && b[1] != '-' && b[1] != '+')
        return b + 1;
    return b;
}

// Plain digits, the common case, without the general parse.
inline bool fast_digits(tokens& in, int64_t& v) {
    const char* q = in.p;
    const char* limit = in.e - q > 18 ? q + 18 : in.e;
    uint64_t w = 0;
    while (q < limit && static_cast<unsigned>(*q - '0') < 10)
        w = w * 10 + static_cast<unsigned>(*q++ - '0');
    if (q == in.p || !in.ends_token(q))
        return false;
    v = static_cast<int64_t>(w);
    in.p = q;
    return true;
}

inline num next_int64(tokens& in, int64_t& v) {
    if (!in.skip())
        return num::missing;
    if (fast_digits(in, v))
        return num::ok;
    const char* b = after_plus(in.p, in.e);
    auto r = std::from_chars(b, in.e, v);
    if (r.ptr == b || !in.ends_token(r.ptr))
        return num::bad;
    if (r.ec != std::errc())
        return num::range;
    in.p = r.ptr;
    return num::ok;
}

inline num next_int32(tokens& in, int32_t& v) {
    const char* start = in.p;
    int64_t w = 0;
    num s = next_int64(in, w);
    if (s != num::ok)
        return s;
    if (w < std::numeric_limits<int32_t>::min() || w > std::numeric_limits<int32_t>::max()) {
        in.p = start;
        in.skip();
        return num::range;
    }
    v = static_cast<int32_t>(w);
    return num::ok;
}

// The common short decimal ([-]digits[.digits][e[+-]digits]) without the
// general parse: with at most 15 digits the digits and the power of ten are
// exact doubles, and their quotient or product is the correctly rounded
// double. Rounding that to a float gives the correctly rounded float unless
// the double is exactly halfway between two floats while the decimal is not
// (the decimal's side decides, the tie rule would not): those go to
// from_chars, like anything else the fast path does not take (false). A
// decimal with a fraction is first multiplied by the rounded power, which
// settles all but those near halfway. The number must end at e or
// at a character for which ends(c) holds; end is set after it.
template <typename Ends>
inline bool fast_float_until(const char* b, const char* e, float& v, const char*& end, Ends ends) {
    static constexpr double k_pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    static constexpr double k_pow10_neg[] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                             1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                                             1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};
    const char* q = b;
    const bool negative = q < e && *q == '-';
    q += negative;
    uint64_t w = 0;
    int digits = 0;
    int scale = 0;
    for (; q < e && static_cast<unsigned>(*q - '0') < 10; ++q, ++digits)
        w = w * 10 + static_cast<unsigned>(*q - '0');
    if (q < e && *q == '.') {
        ++q;
        for (; q < e && static_cast<unsigned>(*q - '0') < 10; ++q, ++digits, --scale)
            w = w * 10 + static_cast<unsigned>(*q - '0');
    }
    if (digits == 0 || digits > 15)
        return false;
    if (q < e && (*q == 'e' || *q == 'E')) {
        const char* x = q + 1;
        const bool minus = x < e && *x == '-';
        x += x < e && (*x == '-' || *x == '+');
        int exponent = 0;
        int n = 0;
        for (; x < e && static_cast<unsigned>(*x - '0') < 10 && n < 4; ++x, ++n)
            exponent = exponent * 10 + (*x - '0');
        if (n == 0 || n == 4)
            return false;
        scale += minus ? -exponent : exponent;
        q = x;
    }
    if (q < e && !ends(*q))
        return false;
    if (scale < -22 || scale > 22)
        return false;
    // Of the 29 bits a float drops from a double, how far the low ones lie
    // from halfway (only the highest set). The range here, 1e-22 to 1e37,
    // holds normal floats only.
    auto from_halfway = [](double r) {
        uint64_t bits = 0;
        std::memcpy(&bits, &r, sizeof bits);
        const int64_t low = static_cast<int64_t>(bits & ((uint64_t{1} << 29) - 1));
        return low < (int64_t{1} << 28) ? (int64_t{1} << 28) - low : low - (int64_t{1} << 28);
    };
    const double d = static_cast<double>(w);
    double r = 0.0;
    if (scale < 0) {
        // A product with the rounded 10^-k, cheaper than the quotient, is
        // within two units of the double's last place of it: more than
        // eight from halfway it rounds to the same float, else the exact
        // quotient decides.
        r = d * k_pow10_neg[-scale];
        if (from_halfway(r) <= 8) {
            r = d / k_pow10[-scale];
            if (from_halfway(r) == 0)
                return false;
        }
    } else {
        r = d * k_pow10[scale];
        if (from_halfway(r) == 0)
            return false;
    }
    v = static_cast<float>(negative ? -r : r);
    end = q;
    return true;
}

// fast_float_until for a number ended by e or a blank.
inline bool fast_float(const char* b, const char* e, float& v, const char*& end) {
    return fast_float_until(b, e, v, end, [](char c) { return is_blank(c); });
}

// The general parse of next_float, from b (after a '+').
num parse_float_token(tokens& in, const char* b, float& v);

// A real as the correctly rounded float; numbers beyond the float range
// become an infinity or a zero of their sign, as the rounding gives.
inline num next_float(tokens& in, float& v) {
    if (!in.skip())
        return num::missing;
    const char* b = after_plus(in.p, in.e);
    const char* fast_end = nullptr;
    if (fast_float(b, in.e, v, fast_end)) {
        in.p = fast_end;
        return num::ok;
    }
    return parse_float_token(in, b, v);
}

// The general parse of next_index, from b (after a '+').
num parse_index_token(tokens& in, const char* b, int32_t& v);

// A node id of a cell line: a real truncated toward zero.
inline num next_index(tokens& in, int32_t& v) {
    if (!in.skip())
        return num::missing;
    const char* start = in.p;
    int64_t w = 0;
    if (fast_digits(in, w)) {
        if (w <= std::numeric_limits<int32_t>::max()) {
            v = static_cast<int32_t>(w);
            return num::ok;
        }
        in.p = start;
        return num::range;
    }
    return parse_index_token(in, after_plus(in.p, in.e), v);
}

// True when a decimal number too large or too small for a double is at least
// 1 in magnitude: the place of its first non-zero digit and its exponent
// decide.
bool at_least_one(const char* b, const char* e);

// A token for a message: in quotes, cut after 40 characters, a control
// byte written as \xNN.
std::string quoted(std::string_view t);

// Fills `why` (when given) and returns false, so parsers can report a fault
// in one statement; the parallel pass passes no `why`.
bool fail(std::string* why, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The message of a failed number read: `need` when the number is missing,
// else that the token is out of range or not a number.
bool bad_number(std::string* why, const tokens& in, num s, const char* need);

// Minimum and maximum of each of `width` columns of a row-major table of
// parsed values, over fixed chunks of rows. The first row seeds the result as
// in a plain scan: a NaN there stays, later NaNs never win a comparison.
void column_ranges(const float* table, int64_t rows, int32_t width, int32_t stride, float* out_min, float* out_max);
