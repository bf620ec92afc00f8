// idcard: a command-line tool for people with a card reader on a serial line, built on the
// library's own core. It exchanges security-module frames (with a wire trace, live output and
// repeat statistics), runs the voice test, watches an application's traffic through a
// pass-through, shows a line's settings and modem lines, runs a decoder library, encodes and
// decodes board frames, computes the CRC-16 and plays a simulated reader.
//
// It opens no device but the one named on its command line, and checks every argument before
// anything is sent: the library's own hex conversion would take a typing error for a 0 byte.
#include <stdio.h>

#include <string>

#include "tools/codec_commands.h"
#include "tools/exchange_command.h"
#include "tools/lines_command.h"
#include "tools/monitor_command.h"
#include "tools/ports_command.h"
#include "tools/probe_command.h"
#include "tools/send_command.h"
#include "tools/sim_command.h"
#include "tools/tool_common.h"
#include "tools/tool_output.h"
#include "tools/unpack_command.h"

#ifndef IDCARD_VERSION
#error "IDCARD_VERSION is set by the build"
#endif

namespace {

using tool::Command;

const Command *const kCommands[] = {
    &tool::kExchangeCommand,    &tool::kVoiceCommand,  &tool::kSendCommand,
    &tool::kMonitorCommand,     &tool::kLinesCommand,  &tool::kProbeCommand,
    &tool::kPortsCommand,       &tool::kUnpackCommand, &tool::kBoardEncodeCommand,
    &tool::kBoardDecodeCommand, &tool::kCrcCommand,    &tool::kSimCommand,
};

const Command *find_command(const std::string &name) {
    for (const Command *c : kCommands) {
        if (name == c->name) return c;
    }
    return nullptr;
}

void print_usage(FILE *out) {
    fprintf(out,
            "usage: idcard COMMAND [ARGUMENTS]\n"
            "\n"
            "Talks to an identity-card reader on a serial line through libIdentityCardUart.\n"
            "\n"
            "commands:\n");
    for (const Command *c : kCommands) fprintf(out, "  %-34s %s\n", c->synopsis, c->summary);
    fprintf(out,
            "\n"
            "HEX is hex digits, two per byte; spaces, line ends and ':' between bytes are\n"
            "ignored, and it may be split over several arguments; '@FILE' reads it from FILE,\n"
            "'-' from standard input. Only the DEVICE named on the command line is ever opened.\n"
            "\n"
            "'idcard COMMAND --help' explains one command; 'idcard --version' shows the version.\n"
            "Exit status: 0 done, 1 the device or the reader failed, 2 the arguments were\n"
            "refused, 130 interrupted by Ctrl-C.\n");
}

void print_command_help(const Command &c, FILE *out) {
    fprintf(out, "usage: idcard %s\n\n%s", c.synopsis, tool::help_text(c.help).c_str());
}

bool wants_help(const tool::Args &args) {
    for (const std::string &a : args) {
        if (a == "--help" || a == "-h") return true;
    }
    return false;
}

int run(int argc, char **argv) {
    if (argc < 2) {
        print_usage(stderr);
        return tool::kRefused;
    }
    const std::string first = argv[1];
    if (first == "--version") {
        printf("idcard %s (libIdentityCardUart %s)\n", IDCARD_VERSION, IDCARD_VERSION);
        return tool::kDone;
    }
    if (first == "--help" || first == "-h" || first == "help") {
        if (first == "help" && argc > 2) {
            const Command *c = find_command(argv[2]);
            if (c == nullptr) {
                fprintf(stderr, "idcard: unknown command '%s'\n", argv[2]);
                return tool::kRefused;
            }
            print_command_help(*c, stdout);
            return tool::kDone;
        }
        print_usage(stdout);
        return tool::kDone;
    }
    const Command *c = find_command(first);
    if (c == nullptr) {
        fprintf(stderr, "idcard: unknown command '%s'\n", first.c_str());
        fprintf(stderr, "try 'idcard --help'\n");
        return tool::kRefused;
    }
    const tool::Args args(argv + 2, argv + argc);
    if (wants_help(args)) {
        print_command_help(*c, stdout);
        return tool::kDone;
    }
    return tool::run_command(*c, args);
}

}  // namespace

// Whatever the command printed is flushed before the status goes back: a reader of standard
// output that has gone, or a full disk, is not a success.
int main(int argc, char **argv) {
    const int status = run(argc, argv);
    tool::flush_output();
    return status;
}
