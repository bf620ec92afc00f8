// unpack: runs a decoder library on a packed block, through the same code as the Java decoder
// entry, and shows what it made or why it failed.
#include "tools/unpack_command.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "decoder/decoder_load.h"
#include "tools/frame_text.h"
#include "tools/tool_output.h"
#ifndef IDCARD_BOARD
#include <android/log.h>
#endif

namespace tool {

namespace {

#ifdef IDCARD_BOARD
// A static program has no loader to load a decoder library with; on a device the app loads
// it, through the same code.
int cmd_unpack(const Parsed &) {
    return fail("unpack",
                "this idcard is the board build, a static program, which cannot load a decoder "
                "library (there is no loader in it); on the device, run the decoder through the "
                "app's publicSecurityIDCardLib.ZarnIdUnpack, or run idcard unpack on a desktop");
}
#else
int cmd_unpack(const Parsed &parsed) {
    const char *name = "unpack";
    std::string error;
    const std::string &decoder = parsed.operands[0];
    Bytes packed;
    if (!read_hex(Args(parsed.operands.begin() + 1, parsed.operands.end()), &packed, &error)) {
        return refuse(name, "PACKED: " + error);
    }
    const std::string *out_file = parsed.value("--out");
    if (out_file != nullptr && out_file->empty()) return refuse(name, "--out: empty path");

    // The decoder's failures are logged at DEBUG, which liblog on a Linux host drops unless
    // asked for; on a device they go to logcat as they do for the application.
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);

    zr::DecoderCall call;
    fputs(field("decoder", decoder).c_str(), stdout);
    flush_output();  // before the decoder's own log lines on standard error
    if (!call.load(decoder.c_str())) {
        return fail(name, "cannot use " + decoder + ": " + call.failure());
    }
    const size_t used =
        packed.size() < zr::kDecoderInputSize ? packed.size() : zr::kDecoderInputSize;
    memcpy(call.input(), packed.data(), used);
    if (packed.size() > zr::kDecoderInputSize) {
        fputs(field("input", "the first " + std::to_string(used) + " of the " +
                                 byte_count(packed.size()) + " given, as the Java entry takes them")
                  .c_str(),
              stdout);
    } else {
        fputs(field("input", byte_count(packed.size()) + " given, the rest of the " +
                                 std::to_string(zr::kDecoderInputSize) + "-byte block zero")
                  .c_str(),
              stdout);
    }
    flush_output();
    if (!call.run()) return fail(name, std::string("the decoder failed: ") + call.failure());

    const uint8_t *output = reinterpret_cast<const uint8_t *>(call.output());
    if (out_file != nullptr) {
        FILE *f = fopen(out_file->c_str(), "wbe");
        bool written =
            f != nullptr && fwrite(output, 1, zr::kDecoderOutputSize, f) == zr::kDecoderOutputSize;
        int err = errno;
        if (f != nullptr && fclose(f) != 0 && written) {
            written = false;
            err = errno;
        }
        if (!written) return fail(name, "cannot write " + *out_file + ": " + strerror(err));
        fputs(field("output", byte_count(zr::kDecoderOutputSize) + " written to " + *out_file)
                  .c_str(),
              stdout);
        return kDone;
    }
    // The block is mostly zero after what the decoder wrote: the dump stops at its last byte
    // that is not.
    size_t end = zr::kDecoderOutputSize;
    while (end > 0 && output[end - 1] == 0) --end;
    fputs(field("output", byte_count(zr::kDecoderOutputSize) + ", the last " +
                              std::to_string(zr::kDecoderOutputSize - end) + " of them zero")
              .c_str(),
          stdout);
    fputs(hex_dump(output, end, 0, kValueIndent, true).c_str(), stdout);
    return kDone;
}
#endif

}  // namespace

const Command kUnpackCommand = {
    "unpack",
    "unpack DECODER PACKED [--out FILE]",
    "run a decoder library on a packed block, as the Java entry does",
#ifdef IDCARD_BOARD
    "Not in this build: the board build is a static program, with no loader to load a\n"
    "decoder library with, and refuses unpack (status 1). On the device the app's\n"
    "publicSecurityIDCardLib.ZarnIdUnpack runs the decoder. On a desktop:\n"
    "\n"
#endif
    "Loads the decoder library DECODER exactly as the Java decoder entry does (the same\n"
    "code), calls its unpack(char*, char*, int) on the @DECODER_IN@-byte block made of PACKED "
    "(HEX;\n"
    "a shorter one is padded with zeros, of a longer one the first @DECODER_IN@ bytes are used) "
    "and\n"
    "prints the 40000-byte output as an offset hex dump with its text, up to its last byte\n"
    "that is not zero. A failure prints the decoder's log lines (tag clog, shown at DEBUG)\n"
    "and its reason.\n"
    "\n"
    "options:\n"
    "  --out FILE   write the @DECODER_OUT@ output bytes to FILE as they are, instead of the dump\n"
    "\n"
    "Exit status 0 unpacked, 1 the decoder could not be loaded or failed.\n"
    "\n"
    "example: idcard unpack ./libdecoder.so @packed.hex --out unpacked.bin\n",
    {{"--out", true}},
#ifdef IDCARD_BOARD
    {0, kAnyNumber, ""},  // refused whatever it is given
#else
    {2, kAnyNumber, "a DECODER library and PACKED bytes"},
#endif
    cmd_unpack};

}  // namespace tool
