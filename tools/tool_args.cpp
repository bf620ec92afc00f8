#include "tools/tool_args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "idcarduart.h"

namespace tool {
namespace {

// The value of a hex digit in either case, so 'b' and 'B' both give 11, or -1 for any other
// character. Separators give -1 too, so parse_hex has to skip them first.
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

// Control characters and bytes beyond ASCII are shown by number, since printed raw they could
// garble the message. Of a letter that takes several bytes in UTF-8, only the first byte is named.
std::string shown_char(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
    return "byte 0x" + to_hex(&u, 1);
}

// Hex text is a few kilobytes at most (an answer is at most 2500 bytes); a larger input is
// a mistake, not a frame.
constexpr size_t kHexTextLimit = 1 << 20;

bool read_stream(FILE *in, const std::string &what, std::string *text, std::string *error) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        text->append(buf, n);
        // Checked after each block, so an endless input such as a device file is given up soon
        // after the limit instead of filling the memory.
        if (text->size() > kHexTextLimit) {
            *error = what + " holds more than " + std::to_string(kHexTextLimit) +
                     " characters: not a frame";
            return false;
        }
    }
    // fread returns 0 both at the end and on an error; only ferror tells a complete text from one
    // cut short.
    if (ferror(in)) {
        *error = "cannot read " + what + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// Works for options without a value as well: parse_options stores an empty string for them, and a
// pointer to that is not null.
bool Parsed::has(const char *name) const { return value(name) != nullptr; }

// The pointer leads into the Parsed itself and is good only while that object exists and gets no
// further options. Null means the option was not given.
const std::string *Parsed::value(const char *name) const {
    const std::string *found = nullptr;
    for (const auto &o : options_) {
        if (o.first == name) found = &o.second;  // the last one given counts
    }
    return found;
}

bool parse_options(const Args &args, const std::vector<OptionSpec> &specs, Parsed *out,
                   std::string *error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // A lone '-' and '--' count as operands, and so does a word with a single dash such as
        // '-x'. Options and operands may be mixed in any order.
        if (a.size() <= 2 || a.compare(0, 2, "--") != 0) {
            out->operands.push_back(a);
            continue;
        }
        const OptionSpec *option = nullptr;
        for (const OptionSpec &known : specs) {
            if (a == known.name) option = &known;
        }
        if (option == nullptr) {
            *error = "unknown option " + a;
            return false;
        }
        std::string value;
        if (option->takes_value) {
            if (i + 1 >= args.size()) {
                *error = "option " + a + " needs a value";
                return false;
            }
            // The next word is taken whatever it looks like, even if it begins with '--', and the
            // loop then passes over it. '--link --raw' therefore makes '--raw' the path.
            value = args[++i];
        }
        out->options_.emplace_back(a, value);
    }
    return true;
}

bool check_operand_count(const char *command, const Args &operands, size_t least, size_t most,
                         const char *names, std::string *error) {
    if (operands.size() < least) {
        *error = std::string("needs ") + names;
        return false;
    }
    // operands[most] is the first one too many: with most = 1 and the operands a and b, the
    // message names b.
    if (operands.size() > most) {
        *error = "unexpected argument '" + operands[most] + "': " + command + " takes " + names;
        return false;
    }
    return true;
}

bool read_hex(const Args &words, Bytes *out, std::string *error) {
    // A file or standard input is used only when it is the one word given. A lone '@' has no file
    // name and falls through to parse_hex, which refuses it.
    if (words.size() == 1 && (words[0] == "-" || (words[0].size() > 1 && words[0][0] == '@'))) {
        const bool from_stdin = words[0] == "-";
        const std::string what = from_stdin ? "standard input" : words[0].substr(1);
        std::string text;
        if (from_stdin) {
            if (!read_stream(stdin, what, &text, error)) return false;
        } else {
            FILE *f = fopen(what.c_str(), "rbe");
            if (f == nullptr) {
                *error = "cannot read " + what + ": " + strerror(errno);
                return false;
            }
            const bool ok = read_stream(f, what, &text, error);
            fclose(f);
            if (!ok) return false;
        }
        if (!parse_hex(text, out, error)) {
            *error = "in " + what + ": " + *error;
            return false;
        }
        return true;
    }
    // The words are joined by spaces, so a frame may be typed in pieces. Positions in an error
    // message count through the joined text, not within one word.
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += ' ';
        text += words[i];
    }
    return parse_hex(text, out, error);
}

// Returns a corrected command line when the hex seems to have been typed before the device, or an
// empty string when that is not clear. The operands 'aa /dev/ttyS0' give '/dev/ttyS0 aa' after the
// command name.
std::string swapped_device_hint(const char *command, const Args &operands) {
    if (operands.size() < 2) return "";
    const std::string &first = operands[0];
    Bytes ignored;
    std::string error;
    // Hex text only: "-" and "@FILE" would read standard input or a file to find out.
    if (first.empty() || first == "-" || first[0] == '@' || first.find('/') != std::string::npos ||
        !parse_hex(first, &ignored, &error)) {
        return "";
    }
    // Zero can stand for 'none found' because the search starts at operand 1; operand 0 is already
    // known to be hex.
    size_t device = 0;
    for (size_t i = 1; i < operands.size(); ++i) {
        if (operands[i].find('/') == std::string::npos || operands[i][0] == '@') continue;
        if (device != 0) return "";  // more than one path: no telling which was meant
        device = i;
    }
    if (device == 0) return "";
    std::string meant = std::string("idcard ") + command + " " + operands[device];
    for (size_t i = 0; i < operands.size(); ++i) {
        if (i != device) meant += " " + operands[i];
    }
    return "DEVICE comes first, then HEX: " + meant;
}

// An absent option counts as success and leaves *out alone, so the caller puts its default there
// beforehand.
bool number_option(const Parsed &parsed, const char *name, long lo, long hi, long *out,
                   std::string *error) {
    const std::string *v = parsed.value(name);
    if (v == nullptr) return true;
    if (!parse_number(*v, lo, hi, out, error)) {
        *error = std::string(name) + ": " + *error;
        return false;
    }
    return true;
}

// Separators are skipped wherever they stand, even between the two digits of a byte: 'a:b' gives
// the single byte 0xab. Empty text succeeds with no bytes, so a caller that needs some must check.
// After a failure *out may hold the bytes read up to the fault.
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
    // At least one digit and at most 16 after the prefix. '0x' alone is too short to count as hex
    // and then fails on its x.
    bool digits = text.size() > from && text.size() - from <= 16;
    for (size_t i = from; digits && i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        digits = hex ? std::isxdigit(c) != 0 : (c >= '0' && c <= '9');
    }
    // strtol reports overflow only through errno and does not clear it on success. Sixteen hex
    // digits can exceed a long: 0xffffffffffffffff is refused here. The base is always explicit,
    // so '010' is ten, not octal eight.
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
    // The library's own conversion; the tool's byte strings are a few kilobytes at most.
    std::string s(2 * n + 1, '\0');
    // The buffer is one character longer than the digits and is cut back afterwards, so two bytes
    // give a string of exactly four characters. The spare character also keeps &s[0] valid when n
    // is 0.
    hextostr(&s[0], int(n), data);
    s.resize(2 * n);
    return s;
}

// Only for words whose plural just adds an s: 0 gives '0 bytes', 1 gives '1 byte'.
std::string plural(size_t n, const char *word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string byte_count(size_t n) { return plural(n, "byte"); }

}  // namespace tool
