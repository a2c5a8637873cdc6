#pragma once

#include <string>
#include <string_view>

// Text as it may stand inside a double-quoted XML attribute. Names come from
// the user (the output prefix) or from input files (component names), and a
// bare "&" or "<" would leave the document not well-formed.
inline std::string xml_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}
