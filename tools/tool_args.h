// The command-line tool's arguments: options and operands, hex byte strings (inline, from a
// file or from standard input) and small numbers, all parsed strictly.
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
using Args = std::vector<std::string>;

// The options a command takes: "--name" alone, or "--name VALUE".
struct OptionSpec {
    const char *name;
    bool takes_value;
};

// A command line split into options and operands. Anything that begins with "--" is an
// option (a device path, a number or hex text never does); a lone "-" is an operand.
class Parsed {
  public:
    bool has(const char *name) const;
    // The option's value, or null when it was not given.
    const std::string *value(const char *name) const;
    Args operands;

  private:
    friend bool parse_options(const Args &, const std::vector<OptionSpec> &, Parsed *,
                              std::string *);
    std::vector<std::pair<std::string, std::string>> options_;
};

// Splits `args` by `specs`; false with *error set on an unknown option or a missing value.
bool parse_options(const Args &args, const std::vector<OptionSpec> &specs, Parsed *out,
                   std::string *error);

// False with *error set unless there are `least` to `most` operands. `names` lists them as
// the synopsis does ("a DEVICE and a VALUE"); an operand too many is named.
bool check_operand_count(const char *command, const Args &operands, size_t least, size_t most,
                         const char *names, std::string *error);

// HEX from operands: "@FILE" reads the file, "-" standard input, anything else is hex text
// (several operands are joined). *error says what is wrong, without the "HEX: " prefix.
bool read_hex(const Args &words, Bytes *out, std::string *error);

// For a command of the form "COMMAND DEVICE HEX..." whose HEX did not read: when its operands
// look given the other way round (hex text first, a path among the rest), the order in words
// with the command as meant, "DEVICE comes first, then HEX: idcard exchange /dev/ttyUSB0 aa...";
// "" otherwise.
std::string swapped_device_hint(const char *command, const Args &operands);

// The value of a number option within [lo, hi], when it was given; false with *error set
// when it is not a number in that range.
bool number_option(const Parsed &parsed, const char *name, long lo, long hi, long *out,
                   std::string *error);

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
