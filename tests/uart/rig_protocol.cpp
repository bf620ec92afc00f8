/*
 * Turns scenarios and byte strings into the control port's one-line text form and back. Fields are
 * separated by spaces, and encode_play() and decode_play() must agree on their order, as they run
 * at opposite ends of the port.
 */
#include "tests/uart/rig_protocol.h"

#include <cstdlib>
#include <sstream>

namespace rig {

// An empty field would vanish when the line is split at spaces, hence "-". The bytes 0x0a 0xff
// give "0aff".
std::string hex(const Bytes &bytes) {
    if (bytes.empty()) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Accepts lower-case digits only, as hex() writes them. After a false return *out may hold the
// bytes decoded before the bad digit.
bool unhex(const std::string &text, Bytes *out) {
    out->clear();
    if (text == "-") return true;
    if (text.size() % 2 != 0) return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

std::string encode_play(const sim::Options &options) {
    std::string line = std::string("play ") + sim::mode_name(options.mode) + " " +
                       std::to_string(options.quiet_ms) + " " + hex(options.answer);
    for (const sim::Piece &p : options.script) {
        line += " " + std::to_string(p.delay_ms) + ":" + hex(p.bytes);
    }
    return line;
}

// Returns false for any line that is not a well-formed play request, so the host can try it first
// and then compare the line with the other requests. Decoding goes into a local, and *options
// changes only on success.
bool decode_play(const std::string &line, sim::Options *options) {
    std::istringstream in(line);
    std::string word, mode, answer;
    sim::Options o;
    if (!(in >> word >> mode >> o.quiet_ms >> answer) || word != "play") return false;
    bool known = false;
    o.mode = sim::mode_from_name(mode, &known);
    if (!known || !unhex(answer, &o.answer)) return false;
    while (in >> word) {
        const size_t colon = word.find(':');
        if (colon == std::string::npos) return false;
        char *end = nullptr;
        const long delay = std::strtol(word.c_str(), &end, 10);
        // The number must end exactly at the colon, so "15x:aa" is refused; the upper bound also
        // keeps the conversion to int from losing anything.
        if (end != word.c_str() + colon || delay < 0 || delay > 600000) return false;
        sim::Piece piece{{}, int(delay)};
        if (!unhex(word.substr(colon + 1), &piece.bytes)) return false;
        o.script.push_back(std::move(piece));
    }
    *options = std::move(o);
    return true;
}

}  // namespace rig
