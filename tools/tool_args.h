// Strict parsing of the command-line tool's arguments: hex byte strings and small numbers.
//
// The library's own hex conversion maps anything that is not a hex digit to 0 without a word,
// so everything a person types is checked here first and refused with a message that says
// what is wrong and where.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

using Bytes = std::vector<uint8_t>;

// Hex digits in either case, two per byte, high nibble first. Spaces, tabs, line ends and ':'
// between digits are ignored, so "aa aa aa 96 69" and "aa:aa:aa:96:69" are both accepted, and
// so is a file of several lines. An empty text gives no bytes. Returns false with *error set
// (one line, no trailing full stop) on an odd number of digits or a character that is neither
// a digit nor a separator; a text of several lines names the line and column.
bool parse_hex(const std::string &text, Bytes *out, std::string *error);

// A whole number in decimal or, with a 0x prefix, in hex, within [lo, hi].
bool parse_number(const std::string &text, long lo, long hi, long *out, std::string *error);

// Lowercase hex text of the bytes, no separators.
std::string to_hex(const uint8_t *data, size_t n);
inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }

// "1 exchange" / "3 exchanges": the count and the word, with an s unless the count is 1.
std::string plural(size_t n, const char *word);
// "1 byte" / "12 bytes".
std::string byte_count(size_t n);

}  // namespace tool
