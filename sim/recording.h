// Recordings of a line's traffic, as the simulated reader plays them back: read, and cut into
// exchanges. serial/recording_writer.h has the format and its one writer, in the library.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "serial/recording_format.h"
#include "sim/sim_reader.h"

namespace sim {

using zr::kRecordingHeader;
using Direction = zr::ChunkDirection;

struct Chunk {
    uint64_t us;  // since the first byte
    Direction direction;
    Bytes bytes;
    size_t line = 0;  // where it was read from (1 is the first line), 0 when not read
};

// The longest line a recording may have, '\n' not counted: a chunk of 256 KiB in hex. A line
// still longer is refused when this many characters have come, so that a file of no lines
// (/dev/zero, say) is not read into memory.
constexpr size_t kRecordingLineMax = 512 * 1024;

// Reads a recording as its bytes come, line by line, so that a pipe can be one too: each bad
// line is refused as soon as it is complete (the first as soon as it cannot be the header).
// Refusals read "NAME:LINE: why".
class RecordingParser {
  public:
    explicit RecordingParser(std::string name) : name_(std::move(name)) {}
    // The file's next bytes; false once a line is bad (error() says which and why).
    bool feed(const char *data, size_t size);
    // The end of the file; false when the last line, or the whole, is bad.
    bool finish();
    const std::string &error() const { return error_; }
    // The chunks read, once finish() has taken them all.
    std::vector<Chunk> take_chunks() { return std::move(chunks_); }

  private:
    bool take(const char *data, size_t size);
    bool line(const std::string &text);
    bool refuse(const std::string &why);
    bool out_of_memory();

    std::string name_;
    std::string partial_;  // the line not yet ended
    size_t number_ = 0;    // lines ended so far
    size_t reading_ = 0;   // the line being read
    std::vector<Chunk> chunks_;
    std::string error_;
};

// Reads the recording `text`; `name` is the file's name in refusals. False, and nothing in
// *chunks, when any line is bad.
bool parse_recording(const std::string &text, const std::string &name, std::vector<Chunk> *chunks,
                     std::string *error);
// The same for a file, read as it comes: "FILE: cannot read: why" when it cannot be read (then
// *unreadable, when given, is set). A recording more than the memory holds is refused at the
// line it ran out at ("FILE:LINE: the recording is more than the memory holds").
bool read_recording(const std::string &path, std::vector<Chunk> *chunks, std::string *error,
                    bool *unreadable = nullptr);
// The exchanges a simulated reader serves from the recording at `path` (read_recording, then
// exchanges_of), refused as read_recording says, and as more than the memory holds when its
// exchanges are.
bool read_exchanges(const std::string &path, int quiet_ms, std::vector<RecordedExchange> *out,
                    std::string *error, bool *unreadable = nullptr);

// Cuts the app's bytes into commands as the serving reader does (a whole frame, or what came
// before `quiet_ms` of quiet or before the reader spoke) and gives each the reader's chunks
// that followed it, up to the next command. A command ended by quiet is answered by the
// serving reader only after `quiet_ms`, which the first pause allows for. Reader bytes before
// the first command are left out: an app discards what waits on the line before it sends.
std::vector<RecordedExchange> exchanges_of(const std::vector<Chunk> &chunks, int quiet_ms);

}  // namespace sim
