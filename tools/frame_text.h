// Bytes and frames in words, for traces and logs: offset hex dumps, and security-module and
// board frames taken apart field by field, whole or as far as they arrived.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tool {

// Lowercase hex with a space between bytes: "aa aa aa 96 69".
std::string spaced_hex(const uint8_t *data, size_t n);

// 16 bytes a line, each line "OFFSET  hex hex ...", offsets counted from `offset`; every line
// begins with `indent` and ends with a newline. With `text`, each line ends with its bytes as
// text ('.' for a byte that is not printable ASCII).
std::string hex_dump(const uint8_t *data, size_t n, size_t offset, const std::string &indent,
                     bool text = false);

// The frame in `data` field by field: a security-module frame (preamble, length, body) or a
// board frame (start, length, command, data, check byte and whether it holds, end byte).
// Fields that did not arrive, and bytes beyond the announced end, are said so. The first line
// names the kind of frame; bytes that are neither kind give one line saying so.
std::vector<std::string> describe_frame(const uint8_t *data, size_t n);

// The lines of describe_frame, each with `indent` in front and a newline behind.
std::string frame_block(const uint8_t *data, size_t n, const std::string &indent);

}  // namespace tool
