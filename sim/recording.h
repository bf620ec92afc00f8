// Recordings of a line's traffic, as the simulated reader plays them back: read, and cut into
// exchanges. serial/recording_writer.h has the format and its one writer, in the library.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "serial/recording_format.h"
#include "sim_reader.h"

namespace sim {

using zr::kRecordingHeader;
using Direction = zr::ChunkDirection;

struct Chunk {
    uint64_t us;  // since the first byte
    Direction direction;
    Bytes bytes;
    size_t line = 0;  // where it was read from (1 is the first line), 0 when not read
};

// Reads the recording `text`; `name` is the file's name in refusals, which read
// "NAME:LINE: why". False, and nothing in *chunks, when any line is bad.
bool parse_recording(const std::string &text, const std::string &name, std::vector<Chunk> *chunks,
                     std::string *error);
// The same for a file ("FILE: cannot read: why" when it cannot be read).
bool read_recording(const std::string &path, std::vector<Chunk> *chunks, std::string *error);

// Cuts the app's bytes into commands as the serving reader does (a whole frame, or what came
// before `quiet_ms` of quiet or before the reader spoke) and gives each the reader's chunks
// that followed it, up to the next command. A command ended by quiet is answered by the
// serving reader only after `quiet_ms`, which the first pause allows for. Reader bytes before
// the first command are left out: an app discards what waits on the line before it sends.
std::vector<RecordedExchange> exchanges_of(const std::vector<Chunk> &chunks, int quiet_ms);

}  // namespace sim
