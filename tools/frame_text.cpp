/*
 * Turns raw bytes into text at two levels: plain hex (a spaced string or an offset dump) and
 * frames split into labelled fields. describe_frame picks the kind of frame from the first bytes
 * and hands over to describe_sam or describe_board, which rely on that check having found a whole
 * preamble or start. Both go through the fields in wire order and compare the received count n
 * with each field's position before reading it, so a frame cut short is described as far as it
 * goes. frame_block joins the resulting lines for printing.
 */
#include "tools/frame_text.h"

#include <stdio.h>
#include <string.h>

#include "frames/board_frame.h"
#include "frames/sam_frame.h"
#include "tools/tool_args.h"

namespace tool {

namespace {

// The length is tested first, so memcmp never reads past the n bytes received.
bool begins_with(const uint8_t *data, size_t n, const uint8_t *prefix, size_t len) {
    return n >= len && memcmp(data, prefix, len) == 0;
}

// "90 00 9f", or "90 (1 of 3 bytes; the rest did not arrive)" when it is cut short.
std::string field_bytes(const uint8_t *data, size_t have, size_t want) {
    // Bytes beyond `want` are left out here; an empty field, such as a body of length 0, reads
    // "none".
    if (have >= want) return want == 0 ? "none" : spaced_hex(data, want);
    std::string s = have > 0 ? spaced_hex(data, have) + " " : "";
    return s + "(" + std::to_string(have) + " of " + byte_count(want) +
           "; the rest did not arrive)";
}

void add_beyond(std::vector<std::string> *lines, const uint8_t *data, size_t n, size_t total) {
    if (n <= total) return;
    lines->push_back("beyond    " + spaced_hex(data + total, n - total) + " (" +
                     byte_count(n - total) + " after the announced end)");
}

std::vector<std::string> describe_sam(const uint8_t *d, size_t n) {
    std::vector<std::string> lines{"security-module frame",
                                   "preamble  " + spaced_hex(d, zr::kSamHeaderSize)};
    // The length bytes are not both there, so no total can be computed.
    if (n < zr::kSamPrefixSize) {
        lines.push_back("length    " +
                        field_bytes(d + zr::kSamHeaderSize, n - zr::kSamHeaderSize, 2));
        return lines;
    }
    const size_t total = zr::sam_announced_total(d);
    const size_t body = total - zr::kSamPrefixSize;
    lines.push_back("length    " + spaced_hex(d + 5, 2) + ": " + byte_count(body) + " of body, " +
                    std::to_string(total) + " in all");
    // Clamped to the announced total, so that extra bytes go to add_beyond and not into the body.
    // With a 7-byte prefix, 9 bytes received of an announced 11 give have = 2 and body = 4: "(2 of
    // 4 bytes; the rest did not arrive)".
    const size_t have = (n < total ? n : total) - zr::kSamPrefixSize;
    lines.push_back("body      " + field_bytes(d + zr::kSamPrefixSize, have, body));
    add_beyond(&lines, d, n, total);
    return lines;
}

std::vector<std::string> describe_board(const uint8_t *d, size_t n) {
    std::vector<std::string> lines{"board frame", "start     " + spaced_hex(d, 4)};
    if (n < 6) {
        lines.push_back("length    " + field_bytes(d + 4, n - 4, 2));
        return lines;
    }
    const size_t field = zr::board_length_field(d);
    // Must come before the subtraction below: a field under the minimum would wrap data_len round
    // to a huge size_t.
    if (field < zr::kBoardMinLengthField) {
        lines.push_back("length    " + spaced_hex(d + 4, 2) + ": " + std::to_string(field) +
                        ", less than the 4 of a frame without data (formatrecv gives -19)");
        return lines;
    }
    const size_t total = zr::board_total(field);
    const size_t data_len = field - zr::kBoardMinLengthField;
    lines.push_back("length    " + spaced_hex(d + 4, 2) + ": " + std::to_string(field) +
                    " (command, " + byte_count(data_len) + " of data, check byte), " +
                    std::to_string(total) + " in all");
    if (n < 7) {
        lines.push_back("command   (did not arrive)");
        return lines;
    }
    char buf[96];
    snprintf(buf, sizeof buf, "command   %02x", d[6]);
    lines.push_back(buf);
    // The data starts at offset 7, and n is at least 7 here. The smaller of the two ends leaves
    // the check and end bytes out of the data.
    const size_t have = (n < 7 + data_len ? n : 7 + data_len) - 7;
    lines.push_back("data      " + field_bytes(d + 7, have, data_len));
    // The check byte is the last but one, at d[field + 3]. With a field of 6 there are 2 data
    // bytes at 7 and 8, the check byte at 9 and the end byte at 10, 11 in all; 10 bytes are enough
    // to verify the check, fewer stop here.
    if (n < total - 1) return lines;
    const uint8_t check = zr::board_check(d, field);
    if (d[field + 3] == check) {
        snprintf(buf, sizeof buf, "check     %02x ok", check);
    } else {
        snprintf(buf, sizeof buf, "check     %02x, but its bytes give %02x: it does not hold",
                 d[field + 3], check);
    }
    lines.push_back(buf);
    if (n < total) {
        lines.push_back("end       (did not arrive)");
        return lines;
    }
    if (d[field + 4] == zr::kBoardEnd) {
        snprintf(buf, sizeof buf, "end       bb ok");
    } else {
        snprintf(buf, sizeof buf, "end       %02x, where bb belongs", d[field + 4]);
    }
    lines.push_back(buf);
    add_beyond(&lines, d, n, total);
    return lines;
}

}  // namespace

std::string spaced_hex(const uint8_t *data, size_t n) {
    std::string s = to_hex(data, n);
    std::string out;
    out.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        // to_hex gives two digits per byte, so byte i sits at 2 * i.
        out.append(s, 2 * i, 2);
    }
    return out;
}

std::string hex_dump(const uint8_t *data, size_t n, size_t offset, const std::string &indent,
                     bool text) {
    std::string out;
    for (size_t i = 0; i < n; i += 16) {
        char at[24];
        snprintf(at, sizeof at, "%04zx ", offset + i);
        out += indent + at;
        const size_t end = i + 16 < n ? i + 16 : n;
        for (size_t j = i; j < end; ++j) {
            // One more space before the ninth byte splits the line into two groups of eight.
            out += j == i + 8 ? "  " : " ";
            out += to_hex(data + j, 1);
        }
        if (text) {
            // Pads a short last line so its text lines up: 3 columns per missing byte, 1 for the
            // middle gap if no ninth byte printed it, and 2 before the text. Five bytes take 15
            // columns and get 33 + 1 + 2 = 36 spaces, 51 in all, the same as a full line's 49 + 2.
            out += std::string(3 * (i + 16 - end) + (end - i <= 8 ? 1 : 0) + 2, ' ');
            for (size_t j = i; j < end; ++j) {
                out += data[j] >= 0x20 && data[j] < 0x7F ? char(data[j]) : '.';
            }
        }
        out += '\n';
    }
    return out;
}

std::vector<std::string> describe_frame(const uint8_t *data, size_t n) {
    if (begins_with(data, n, zr::kSamPreamble, zr::kSamHeaderSize)) return describe_sam(data, n);
    if (begins_with(data, n, zr::kBoardStart, sizeof zr::kBoardStart)) {
        return describe_board(data, n);
    }
    // Must precede the cut-short tests: comparing 0 bytes succeeds, so empty input would pass for
    // the start of a security-module frame.
    if (n == 0) return {"nothing"};
    // The start of a preamble that was cut short.
    if (n < zr::kSamHeaderSize && memcmp(data, zr::kSamPreamble, n) == 0) {
        return {"security-module frame", "preamble  " + field_bytes(data, n, zr::kSamHeaderSize)};
    }
    if (n < sizeof zr::kBoardStart && memcmp(data, zr::kBoardStart, n) == 0) {
        return {"board frame", "start     " + field_bytes(data, n, sizeof zr::kBoardStart)};
    }
    return {"not a frame: " + byte_count(n) +
            " that begin neither with aa aa aa 96 69 nor with fa fb fc fd"};
}

std::string frame_block(const uint8_t *data, size_t n, const std::string &indent) {
    std::string out;
    for (const std::string &line : describe_frame(data, n)) out += indent + line + "\n";
    return out;
}

}  // namespace tool
