#include "tool_args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tool {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ':' || c == '\n' || c == '\r'; }

// Where character `i` stands: "position 5", or "line 2, column 3" in a text of several lines.
std::string where(const std::string &text, size_t i) {
    if (text.find('\n') == std::string::npos) return "position " + std::to_string(i + 1);
    const size_t newline = i == 0 ? std::string::npos : text.rfind('\n', i - 1);
    const size_t line = 1 + size_t(std::count(text.begin(), text.begin() + long(i), '\n'));
    const size_t column = newline == std::string::npos ? i + 1 : i - newline;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string shown_char(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
    return std::string("byte 0x") + kHexDigits[u >> 4] + kHexDigits[u & 15];
}

}  // namespace

bool parse_hex(const std::string &text, Bytes *out, std::string *error) {
    out->clear();
    size_t digits = 0;
    int high = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_separator(c)) continue;
        const int v = digit_value(c);
        if (v < 0) {
            *error = shown_char(c) + " at " + where(text, i) +
                     " is not a hex digit (use 0-9, a-f; spaces and ':' may separate bytes)";
            return false;
        }
        if (digits % 2 == 0) {
            high = v;
        } else {
            out->push_back(static_cast<uint8_t>(high << 4 | v));
        }
        ++digits;
    }
    if (digits % 2 != 0) {
        *error = "odd number of hex digits (" + std::to_string(digits) +
                 "): every byte needs two digits, e.g. 0a rather than a";
        return false;
    }
    return true;
}

// A number is decimal digits, or one 0x (or 0X) followed by hex digits: nothing else, no
// sign, no white space, no second prefix.
bool parse_number(const std::string &text, long lo, long hi, long *out, std::string *error) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t from = hex ? 2 : 0;
    bool digits = text.size() > from && text.size() - from <= 16;
    for (size_t i = from; digits && i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        digits = hex ? std::isxdigit(c) != 0 : (c >= '0' && c <= '9');
    }
    errno = 0;
    const long v = digits ? std::strtol(text.c_str() + from, nullptr, hex ? 16 : 10) : 0;
    if (!digits || errno != 0) {
        *error = "'" + text + "' is not a number (decimal, or hex with 0x)";
        return false;
    }
    if (v < lo || v > hi) {
        *error = "'" + text + "' is out of range (" + std::to_string(lo) + " to " +
                 std::to_string(hi) + ")";
        return false;
    }
    *out = v;
    return true;
}

std::string to_hex(const uint8_t *data, size_t n) {
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += kHexDigits[data[i] >> 4];
        s += kHexDigits[data[i] & 15];
    }
    return s;
}

std::string plural(size_t n, const char *word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string byte_count(size_t n) { return plural(n, "byte"); }

}  // namespace tool
