// The recording reader under fuzzing: the simulated reader's and the kit's one reader of the
// format (sim/recording.h).
//
// - However the bytes come (one block, or blocks of the sizes the input's first bytes give, as a
//   pipe delivers them), the reader gives the same chunks or the same refusal.
// - A refusal reads "NAME:LINE: why", LINE within the lines given (0 only for an empty file),
//   and a first line that is not the header is refused at line 1 without the rest being read.
// - What it takes has a first line that is the header and no line longer than the bound; its
//   chunks have bytes, times that never go back and lines in order; written out again in the
//   format and read back, they are the same chunks.
// - Cut into exchanges, the commands hold every byte the app sent, in order, and the answers
//   no more bytes than the reader sent.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "sim/recording.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

const char kName[] = "f.rec";

bool same(const std::vector<sim::Chunk> &a, const std::vector<sim::Chunk> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].us != b[i].us || a[i].direction != b[i].direction || a[i].bytes != b[i].bytes) {
            return false;
        }
    }
    return true;
}

std::string line_of(const sim::Chunk &c) {
    std::string out = std::to_string(c.us);
    out += c.direction == sim::Direction::AppToReader ? " app>reader " : " reader>app ";
    static const char digits[] = "0123456789abcdef";
    for (uint8_t b : c.bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    // Byte 0: how many block sizes follow (0 to 7); then the sizes (value + 1); then the text.
    const size_t k = size == 0 ? 0 : input[0] & 7;
    if (size < 1 + k) return 0;
    const std::string text(reinterpret_cast<const char *>(input + 1 + k), size - 1 - k);

    std::vector<sim::Chunk> whole;
    std::string whole_error;
    const bool taken = sim::parse_recording(text, kName, &whole, &whole_error);

    sim::RecordingParser parser(kName);
    bool fed = true;
    size_t at = 0;
    for (size_t i = 0; fed && at < text.size(); ++i) {
        const size_t n =
            k == 0 ? text.size() : std::min<size_t>(input[1 + i % k] + 1u, text.size() - at);
        fed = parser.feed(text.data() + at, n);
        at += n;
    }
    const bool pieces_taken = fed && parser.finish();
    FUZZ_CHECK(pieces_taken == taken, "whole: %s; in blocks: %s", whole_error.c_str(),
               parser.error().c_str());
    if (!taken) {
        FUZZ_CHECK(parser.error() == whole_error, "'%s' in blocks, '%s' whole",
                   parser.error().c_str(), whole_error.c_str());
        const std::string head = std::string(kName) + ":";
        FUZZ_CHECK(whole_error.compare(0, head.size(), head) == 0, "refusal '%s'",
                   whole_error.c_str());
        const size_t line = strtoul(whole_error.c_str() + head.size(), nullptr, 10);
        size_t lines = 0;
        for (char c : text) lines += c == '\n';
        FUZZ_CHECK(line <= lines + 1 && (line > 0 || text.empty()), "line %zu of %zu in '%s'", line,
                   lines, whole_error.c_str());
        const std::string header = std::string(sim::kRecordingHeader);
        if (text.compare(0, header.size(), header) != 0) {
            FUZZ_CHECK(line <= 1, "a bad first line refused at %zu", line);
        }
        return 0;
    }
    FUZZ_CHECK(same(whole, parser.take_chunks()), "the chunks differ when read in blocks");
    FUZZ_CHECK(text.compare(0, strlen(sim::kRecordingHeader), sim::kRecordingHeader) == 0,
               "taken without the header");

    std::string again = std::string(sim::kRecordingHeader) + "\n";
    sim::Bytes app, reader;
    for (size_t i = 0; i < whole.size(); ++i) {
        const sim::Chunk &c = whole[i];
        FUZZ_CHECK(!c.bytes.empty(), "chunk %zu has no bytes", i);
        FUZZ_CHECK(i == 0 || (c.us >= whole[i - 1].us && c.line > whole[i - 1].line),
                   "chunk %zu out of order", i);
        again += line_of(c);
        sim::Bytes &to = c.direction == sim::Direction::AppToReader ? app : reader;
        to.insert(to.end(), c.bytes.begin(), c.bytes.end());
    }
    std::vector<sim::Chunk> back;
    std::string error;
    FUZZ_CHECK(sim::parse_recording(again, kName, &back, &error), "written again: %s",
               error.c_str());
    FUZZ_CHECK(same(whole, back), "written again, the chunks differ");

    const int quiet_ms = input[0] >> 3;
    sim::Bytes commands;
    size_t answered = 0;
    for (const sim::RecordedExchange &x : sim::exchanges_of(whole, quiet_ms)) {
        commands.insert(commands.end(), x.command.begin(), x.command.end());
        for (const sim::Piece &p : x.answer) answered += p.bytes.size();
    }
    FUZZ_CHECK(commands == app, "the commands hold %zu of the app's %zu bytes", commands.size(),
               app.size());
    FUZZ_CHECK(answered <= reader.size(), "answers of %zu bytes from %zu", answered, reader.size());
    return 0;
}
