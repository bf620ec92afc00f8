// The commands that touch no device: board-encode, board-decode and crc.
#include "tools/codec_commands.h"

#include <stdio.h>

#include "frames/board_frame.h"
#include "idcarduart.h"

namespace tool {

namespace {

// Reads the first operand as the command byte and joins the others into the data, so HEX may be
// split over several arguments. Reading ops[0] unchecked relies on the minimum of one operand in
// kBoardEncodeCommand.
int cmd_board_encode(const Parsed &parsed) {
    const char *name = "board-encode";
    std::string error;
    const Args &ops = parsed.operands;
    long cmd;
    if (!parse_number(ops[0], 0, 255, &cmd, &error)) return refuse(name, "CMD: " + error);
    Bytes data;
    if (!read_hex(Args(ops.begin() + 1, ops.end()), &data, &error)) {
        return refuse(name, "HEX: " + error);
    }
    // This has to come before formatsend, which is told the data's length but not the size of the
    // buffer it writes to.
    if (data.size() > zr::kBoardMaxData) {
        return refuse(name, "HEX: " + byte_count(data.size()) +
                                " of data; a board frame holds at most " +
                                std::to_string(zr::kBoardMaxData));
    }
    // In the example frame fafbfcfd05006b016fbb one data byte is wrapped in nine others: four
    // start bytes, two of length, the command, the check and the end byte.
    Bytes frame(data.size() + zr::kBoardOverhead);
    const int n = formatsend(frame.data(), int(cmd), data.data(), int(data.size()));
    printf("%s\n", to_hex(frame.data(), size_t(n)).c_str());
    return kDone;
}

// A frame with a bad end byte is refused like every other bad frame: nothing on standard
// output, status 2. The library's formatrecv does not look at the end byte and would take
// it; the message says so.
int cmd_board_decode(const Parsed &parsed) {
    const char *name = "board-decode";
    std::string error;
    Bytes frame;
    if (!read_hex(parsed.operands, &frame, &error)) return refuse(name, "HEX: " + error);
    char why[256];
    // Every fixed offset used below (the length field, the check byte, the end byte) is read from
    // the frame without a further bounds check, so a frame of the wrong length must leave here.
    if (!zr::board_frame_length_fits(frame.data(), frame.size(), why, sizeof why)) {
        return refuse(name, why);
    }
    // The library reads the check byte where the frame's own length field puts it, so the
    // frame must be exactly as long as it says before the library sees it (checked above). A
    // bad start or a length field of 3 or less is refused by the library without reading
    // further.
    const size_t field = zr::board_length_field(frame.data());
    // The length field counts four bytes besides the data: 5 means one data byte. With 4 or less
    // the buffer still gets one byte, which keeps the subtraction from wrapping round and gives
    // formatrecv a real address to write to.
    Bytes data(field > 4 ? field - 4 : 1);
    // A result of zero or more is the number of data bytes copied out; a negative one is a status,
    // and the cases below put the known ones into words.
    const int n = formatrecv(frame.data(), int(frame.size()), data.data());
    char buf[160];
    switch (n) {
        case ZR_BOARD_BAD_START:
            return refuse(name,
                          "not a board frame (status -11): it must begin with fafbfcfd, "
                          "this one begins with " +
                              to_hex(frame.data(), 4));
        case ZR_BOARD_BAD_LENGTH:
            return refuse(name, "bad length field (status -19): " + to_hex(frame.data() + 4, 2) +
                                    " is " + std::to_string(field) + ", it must be at least 4");
        case ZR_BOARD_BAD_CHECK:
            // The check byte follows the data, at field + 3. In fafbfcfd05006b016fbb the field is
            // 5, so offset 8 holds the check 6f and offset 9 the end byte bb.
            snprintf(buf, sizeof buf,
                     "check byte mismatch (status -13): the frame has %02x, its bytes give %02x",
                     frame[field + 3], zr::board_check(frame.data(), field));
            return refuse(name, buf);
        default:
            break;
    }
    // Catches the negative statuses without a case of their own; past this line n is converted to
    // size_t as a byte count.
    if (n < 0) return refuse(name, "frame refused with status " + std::to_string(n));
    if (frame[field + 4] != zr::kBoardEnd) {
        snprintf(buf, sizeof buf,
                 "bad end byte: %02x where bb belongs (formatrecv does not look at the end "
                 "byte and would return its %s)",
                 frame[field + 4], plural(size_t(n), "data byte").c_str());
        return refuse(name, buf);
    }
    // The qualified name is needed: the local length `field` hides the function of the same name.
    // Offset 6 is the command byte, after four start bytes and two of length.
    const std::string text =
        tool::field("command", to_hex(frame.data() + 6, 1)) +
        tool::field("data", to_hex(data.data(), size_t(n)) + " (" + byte_count(size_t(n)) + ")") +
        tool::field("check", to_hex(frame.data() + field + 3, 1) + " ok") +
        tool::field("end", "bb ok");
    fputs(text.c_str(), stdout);
    return kDone;
}

// Empty input is not an error here: an operand of "" reaches the CRC with length 0. The two result
// bytes are printed in the order the library stores them.
int cmd_crc(const Parsed &parsed) {
    const char *name = "crc";
    std::string error;
    Bytes data;
    if (!read_hex(parsed.operands, &data, &error)) return refuse(name, "HEX: " + error);
    unsigned char crc[2];
    Crc16CCITT(data.data(), int(data.size()), crc);
    printf("%s\n", to_hex(crc, 2).c_str());
    return kDone;
}

}  // namespace

const Command kBoardEncodeCommand = {
    "board-encode",
    "board-encode CMD [HEX]",
    "build a board frame from a command and data",
    "Prints the board frame for command byte CMD (0-255, decimal or hex with 0x) and the\n"
    "data bytes HEX (none when left out; '@FILE' or '-' reads them from a file or standard\n"
    "input): fafbfcfd, little-endian length (data + 4), command, data, XOR check of length,\n"
    "command and data, bb. Touches no device.\n"
    "\n"
    "example: idcard board-encode 0x6b 01     prints fafbfcfd05006b016fbb\n",
    {},
    {1, kAnyNumber, "a CMD (0-255) and optional HEX data"},
    cmd_board_encode};

const Command kBoardDecodeCommand = {
    "board-decode",
    "board-decode HEX",
    "check a board frame, print its command and data",
    "Checks the board frame HEX (start bytes, length field, check byte, end byte) and prints\n"
    "its command byte and data. The frame must be exactly as long as its length field says.\n"
    "A frame that fails any check prints nothing on standard output and exits with status 2,\n"
    "with the reason on standard error. Touches no device.\n"
    "\n"
    "example: idcard board-decode fafbfcfd05006b016fbb\n",
    {},
    {1, kAnyNumber, "a HEX frame"},
    cmd_board_decode};

// At least one operand is required even for the CRC of no bytes, so that a forgotten HEX is not
// taken for an empty one.
const Command kCrcCommand = {
    "crc",
    "crc HEX",
    "CRC-16 (polynomial 0x1021, initial value 0)",
    "Prints the CRC-16 of the bytes HEX (polynomial 0x1021, initial value 0, high byte\n"
    "first) as four hex digits. \"\" gives the CRC of no bytes. Touches no device.\n"
    "\n"
    "example: idcard crc 313233343536373839     prints 31c3\n",
    {},
    {1, kAnyNumber, "HEX bytes (\"\" for none)"},
    cmd_crc};

}  // namespace tool
