/*
 * Turns arbitrary bytes into JSON text that is always valid UTF-8. SequenceLength checks one UTF-8
 * sequence at a time and is the only rule that ValidUtf8 and JsonString use, so the multi-byte
 * sequences JsonString copies are exactly the ones ValidUtf8 accepts. JsonName combines the two:
 * it writes the escaped string and, only when ValidUtf8 rejects the name, adds its raw bytes in
 * hex.
 */
#include "cli/Json.h"

#include <cstdint>
#include <cstdio>

namespace cli {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
std::size_t SequenceLength(const unsigned char* s, std::size_t i, std::size_t n) {
    const unsigned char c = s[i];
    if (c < 0x80) return 1;
    std::size_t len = 0;
    std::uint32_t min = 0;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms and 0xF5 or above go past U+10FFFF,
    // so they fall outside every range. min is the smallest code point that needs this length.
    if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000;
    // A sequence cut short by the end of the string is invalid.
    if (len == 0 || i + len > n) return 0;
    // The lead byte keeps its low 7-len bits: with len 3, E2 82 AC gives 0x2, then 0x20AC, which
    // is at least 0x800 and valid.
    std::uint32_t code = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return len;
}

} // namespace

bool ValidUtf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    // i advances by whole sequences; a length of 0 returns before the loop could stall.
    for (std::size_t i = 0, len = 0; i < text.size(); i += len)
        if ((len = SequenceLength(s, i, text.size())) == 0) return false;
    return true;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
        } else if (const std::size_t len = SequenceLength(s, i, n)) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    return out + "\"";
}

std::string JsonName(const std::string& key, const std::string& path) {
    std::string out = "\"" + key + "\":" + JsonString(path);
    if (ValidUtf8(path)) return out;
    static const char digits[] = "0123456789abcdef";
    out += ",\"" + key + "_bytes\":\"";
    // Two lower-case hex digits per byte, high nibble first: 0xE9 gives "e9".
    for (unsigned char c : path) out += digits[c >> 4], out += digits[c & 15];
    return out + "\"";
}

} // namespace cli
