#pragma once

// How ASCII STL lines are taken: one keyword per line, in any letter case,
// after any leading blanks. The line-by-line reader and the parallel one
// share these rules, so that both take every line the same way.

#include <cstddef>
#include <string_view>

#include "filter/input/filter_text_numbers.h"

// An STL line longer than this is cut to it and marked: only the keyword and
// the numbers at its start matter, and a vertex line that long is refused.
constexpr size_t k_stl_line_cut = size_t{1} << 20;

enum class stl_keyword { none, vertex, facet_normal, endloop, endfacet, outer_loop, solid, endsolid };

// STL separates words and numbers by blanks and tabs only.
inline bool is_stl_blank(char c) {
    return c == ' ' || c == '\t';
}

// The letters of word at p, in either case: p after them, or null. As for
// every keyword letter, a byte matches when it equals the letter with bit 5
// set (the letters are lower case). The word is a literal: the compares
// unroll against constants.
template <size_t N>
inline const char* match_stl_letters(const char* p, const char* end, const char (&word)[N]) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end - p) < n)
        return nullptr;
    bool same = true;
    for (size_t i = 0; i < n; ++i)
        same &= (p[i] | 0x20) == word[i];
    return same ? p + n : nullptr;
}

// The blanks between two words of a keyword: at least one. p after them, or
// null.
inline const char* match_stl_gap(const char* p, const char* end) {
    if (!p || p == end || !is_stl_blank(*p))
        return nullptr;
    while (p != end && is_stl_blank(*p))
        ++p;
    return p;
}

// Two words with blanks between.
template <size_t N, size_t M>
inline const char* match_stl_words(const char* p, const char* end, const char (&first)[N], const char (&second)[M]) {
    p = match_stl_gap(match_stl_letters(p, end, first), end);
    return p ? match_stl_letters(p, end, second) : nullptr;
}

// "facet normal" at p (p after it, or null), the line that starts a facet.
inline const char* match_facet_normal(const char* p, const char* end) {
    return match_stl_words(p, end, "facet", "normal");
}

// The keyword a line starts with, after its leading blanks; rest is set to
// the text after the keyword (after the blanks when there is none). The
// keywords differ in their first letter, or (those starting with "end") in
// their fourth, so the first letter picks the only candidates.
inline stl_keyword classify_stl_line(const char* begin, const char* end, const char*& rest) {
    const char* p = begin;
    while (p != end && is_stl_blank(*p))
        ++p;
    rest = p;
    if (p == end)
        return stl_keyword::none;
    const char* after = nullptr;
    stl_keyword kw = stl_keyword::none;
    switch (*p | 0x20) {
        case 'v':
            after = match_stl_letters(p, end, "vertex");
            kw = stl_keyword::vertex;
            break;
        case 'f':
            after = match_facet_normal(p, end);
            kw = stl_keyword::facet_normal;
            break;
        case 'o':
            after = match_stl_words(p, end, "outer", "loop");
            kw = stl_keyword::outer_loop;
            break;
        case 's':
            after = match_stl_letters(p, end, "solid");
            kw = stl_keyword::solid;
            break;
        case 'e':
            if ((after = match_stl_letters(p, end, "endloop")) != nullptr)
                kw = stl_keyword::endloop;
            else if ((after = match_stl_letters(p, end, "endfacet")) != nullptr)
                kw = stl_keyword::endfacet;
            else if ((after = match_stl_letters(p, end, "endsolid")) != nullptr)
                kw = stl_keyword::endsolid;
            break;
        default:
            break;
    }
    if (!after)
        return stl_keyword::none;
    rest = after;
    return kw;
}

// A coordinate as the correctly rounded float; false when there is none at
// p. A carriage return left inside a line (only a final one is dropped) ends
// no number. Values beyond the float range read as infinities, which the
// callers refuse; tiny ones read as zeros or denormals.
inline bool parse_stl_coordinate(const char*& p, const char* end, float& out) {
    while (p != end && is_stl_blank(*p))
        ++p;
    if (p != end && *p == '\r')
        return false;
    tokens in(std::string_view(p, static_cast<size_t>(end - p)));
    if (next_float(in, out) != num::ok || (in.p != end && *in.p == '\r'))
        return false;
    p = in.p;
    return true;
}
