// idcard: a command-line tool for people with a card reader on a serial line, built on the
// library's exported functions. It exchanges security-module frames, runs the voice test,
// encodes and decodes board frames, computes the CRC-16 and plays a simulated reader.
//
// It opens no device but the one named on its command line, and checks every argument before
// anything is sent: the library's own hex conversion would take a typing error for a 0 byte.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frames/exchange.h"
#include "idcarduart.h"
#include "pty_peer.h"
#include "tool_args.h"

namespace {

using tool::Bytes;

// Exit statuses.
constexpr int kDone = 0;
constexpr int kFailed = 1;   // the device or the reader failed
constexpr int kRefused = 2;  // the arguments were refused

using zr::kAnswerCapacity;
using zr::kSamPreamble;
constexpr size_t kSamPrefix = zr::kSamPrefixSize;
constexpr uint8_t kBoardStart[] = {0xFA, 0xFB, 0xFC, 0xFD};
constexpr uint8_t kBoardEnd = 0xBB;
constexpr size_t kBoardOverhead = 9;  // start, length, command, check, end
constexpr size_t kBoardMaxData = 0xFFFF - 4;
constexpr int kVoiceTestCommand = 0x6B;

struct Command {
    const char *name;
    const char *synopsis;
    const char *summary;
    const char *help;
    int (*run)(const std::vector<std::string> &args);
};

extern const Command kCommands[];
extern const size_t kCommandCount;

const Command *find_command(const std::string &name) {
    for (size_t i = 0; i < kCommandCount; ++i) {
        if (name == kCommands[i].name) return &kCommands[i];
    }
    return nullptr;
}

void print_usage(FILE *out) {
    std::fprintf(out,
                 "usage: idcard COMMAND [ARGUMENTS]\n"
                 "\n"
                 "Talks to an identity-card reader on a serial line through libIdentityCardUart.\n"
                 "\n"
                 "commands:\n");
    for (size_t i = 0; i < kCommandCount; ++i) {
        std::fprintf(out, "  %-28s %s\n", kCommands[i].synopsis, kCommands[i].summary);
    }
    std::fprintf(out,
                 "\n"
                 "HEX is hex digits, two per byte; spaces and ':' between bytes are ignored, and\n"
                 "it may be split over several arguments. Only the DEVICE named on the command\n"
                 "line is ever opened.\n"
                 "\n"
                 "'idcard COMMAND --help' explains one command.\n"
                 "Exit status: 0 done, 1 the device or the reader failed, 2 the arguments were\n"
                 "refused.\n");
}

void print_command_help(const Command &c, FILE *out) {
    std::fprintf(out, "usage: idcard %s\n\n%s", c.synopsis, c.help);
}

// One line on stderr naming the command, and the refusal status.
int refuse(const char *command, const std::string &message) {
    std::fprintf(stderr, "idcard %s: %s\n", command, message.c_str());
    std::fprintf(stderr, "try 'idcard %s --help'\n", command);
    return kRefused;
}

int fail(const char *command, const std::string &message) {
    std::fprintf(stderr, "idcard %s: %s\n", command, message.c_str());
    return kFailed;
}

std::string join(const std::vector<std::string> &args, size_t from) {
    std::string s;
    for (size_t i = from; i < args.size(); ++i) {
        if (i > from) s += ' ';
        s += args[i];
    }
    return s;
}

bool wants_help(const std::vector<std::string> &args) {
    for (const std::string &a : args) {
        if (a == "--help" || a == "-h") return true;
    }
    return false;
}

// Options are not taken by the device commands: anything starting with "--" is a mistake
// (a device path never does).
bool reject_options(const char *command, const std::vector<std::string> &args, int *status) {
    for (const std::string &a : args) {
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            *status = refuse(command, "unknown option " + a);
            return true;
        }
    }
    return false;
}

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

std::string elapsed_text(uint64_t ns) {
    char buf[32];
    if (ns < 10000000000ull) {
        std::snprintf(buf, sizeof buf, "%.1f ms", ns / 1e6);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f s", ns / 1e9);
    }
    return buf;
}

// Why the named device cannot be used as a serial line: the system's own reason, which the
// library's open keeps in errno after printing its perror line, and a hint where one helps.
std::string open_failure_reason(int err) {
    std::string reason = std::strerror(err);
    if (err == ENOTTY) reason += " (it is not a terminal device)";
    if (err == EACCES) reason += " (is your user in the device's group, e.g. dialout?)";
    return reason;
}

// Opens the named device with the library's own open (which also configures the line and
// prints its own perror line). Returns the handle or -1 after saying why.
int open_device(const char *command, const std::string &device) {
    const int fd = zr_open("", device.c_str());
    if (fd >= 0) return fd;
    const int err = errno;
    fail(command, "cannot open " + device + " as a serial line: " + open_failure_reason(err));
    return -1;
}

// Sends `frame` on the device and receives one answer, as the library's exchange does; prints
// what went out, what came back, the status with its reason, and the time.
int report_exchange(const char *command, const std::string &device, const Bytes &frame) {
    if (device.empty()) return refuse(command, "empty DEVICE path");
    const int fd = open_device(command, device);
    if (fd < 0) return kFailed;
    unsigned char answer[kAnswerCapacity];
    const uint64_t t0 = now_ns();
    const zr::Exchanged x = zr::exchange_sam(fd, frame.data(), frame.size(), answer);
    const uint64_t ns = now_ns() - t0;
    zr_close(fd);
    const int status = x.ok() ? int(x.answer.received) : ZR_EXCHANGE_FAILED;
    char meaning[160];
    zr::describe_exchange(x, meaning, sizeof meaning);

    std::printf("device   %s\n", device.c_str());
    std::printf("sent     %s (%s)\n", tool::to_hex(frame).c_str(),
                tool::byte_count(frame.size()).c_str());
    if (status > 0) {
        std::printf("answer   %s (%s)\n", tool::to_hex(answer, size_t(status)).c_str(),
                    tool::byte_count(size_t(status)).c_str());
    } else {
        std::printf("answer   none\n");
    }
    std::printf("status   %d: %s%s\n", status, x.ok() ? "" : "exchange failed: ", meaning);
    std::printf("elapsed  %s\n", elapsed_text(ns).c_str());
    return status > 0 ? kDone : kFailed;
}

// ---- exchange ---------------------------------------------------------------------------

// A security-module frame must be exactly as long as it announces: the library sends only
// the announced length, so anything else given would be silently cut off or read past.
bool check_sam_frame(const Bytes &f, std::string *error) {
    if (f.size() < kSamPrefix) {
        *error = "frame too short: " + tool::byte_count(f.size()) +
                 " given, a security-module frame has at least 7 (AA AA AA 96 69 and a "
                 "2-byte length)";
        return false;
    }
    if (std::memcmp(f.data(), kSamPreamble, sizeof kSamPreamble) != 0) {
        *error =
            "not a security-module frame: it must begin with aaaaaa9669, this one begins "
            "with " +
            tool::to_hex(f.data(), sizeof kSamPreamble);
        return false;
    }
    const size_t announced = size_t(f[5]) << 8 | f[6];
    if (f.size() != announced + kSamPrefix) {
        *error = "frame length mismatch: its length field " + tool::to_hex(f.data() + 5, 2) +
                 " announces " + tool::byte_count(announced) + " after the header (" +
                 std::to_string(announced + kSamPrefix) + " in all), but " +
                 std::to_string(f.size()) + " were given";
        return false;
    }
    return true;
}

int cmd_exchange(const std::vector<std::string> &args) {
    const char *name = "exchange";
    int status;
    if (reject_options(name, args, &status)) return status;
    if (args.size() < 2) return refuse(name, "needs a DEVICE and a HEX frame");
    Bytes frame;
    std::string error;
    if (!tool::parse_hex(join(args, 1), &frame, &error)) return refuse(name, "HEX: " + error);
    if (!check_sam_frame(frame, &error)) return refuse(name, error);
    return report_exchange(name, args[0], frame);
}

// ---- voice --------------------------------------------------------------------------------

int cmd_voice(const std::vector<std::string> &args) {
    const char *name = "voice";
    int status;
    if (reject_options(name, args, &status)) return status;
    if (args.size() != 2) return refuse(name, "needs a DEVICE and a VALUE");
    long value;
    std::string error;
    if (!tool::parse_number(args[1], 0, 255, &value, &error))
        return refuse(name, "VALUE: " + error);
    // The frame zrVoicetest builds and sends.
    const unsigned char data = static_cast<unsigned char>(value);
    Bytes frame(kBoardOverhead + 1);
    formatsend(frame.data(), kVoiceTestCommand, &data, 1);
    return report_exchange(name, args[0], frame);
}

// ---- board-encode / board-decode ----------------------------------------------------------

int cmd_board_encode(const std::vector<std::string> &args) {
    const char *name = "board-encode";
    int status;
    if (reject_options(name, args, &status)) return status;
    if (args.empty()) return refuse(name, "needs a CMD (0-255) and optional HEX data");
    long cmd;
    std::string error;
    if (!tool::parse_number(args[0], 0, 255, &cmd, &error)) return refuse(name, "CMD: " + error);
    Bytes data;
    if (!tool::parse_hex(join(args, 1), &data, &error)) return refuse(name, "HEX: " + error);
    if (data.size() > kBoardMaxData) {
        return refuse(name, "HEX: " + tool::byte_count(data.size()) +
                                " of data; a board frame holds at most " +
                                std::to_string(kBoardMaxData));
    }
    Bytes frame(data.size() + kBoardOverhead);
    const int n = formatsend(frame.data(), int(cmd), data.data(), int(data.size()));
    std::printf("%s\n", tool::to_hex(frame.data(), size_t(n)).c_str());
    return kDone;
}

int cmd_board_decode(const std::vector<std::string> &args) {
    const char *name = "board-decode";
    int status;
    if (reject_options(name, args, &status)) return status;
    if (args.empty()) return refuse(name, "needs a HEX frame");
    Bytes frame;
    std::string error;
    if (!tool::parse_hex(join(args, 0), &frame, &error)) return refuse(name, "HEX: " + error);
    if (frame.size() < 6) {
        return refuse(name, "frame too short: " + tool::byte_count(frame.size()) +
                                " given, a board frame has at least 9 (FA FB FC FD, 2-byte "
                                "length, command, check byte, BB)");
    }
    // The library reads the check byte where the frame's own length field puts it, so the
    // frame must be exactly as long as it says before the library sees it. A bad start or a
    // length field of 3 or less is refused by the library without reading further.
    const size_t field = frame[4] | size_t(frame[5]) << 8;
    const bool header_ok = std::memcmp(frame.data(), kBoardStart, sizeof kBoardStart) == 0;
    if (header_ok && field > 3 && frame.size() != field + 5) {
        return refuse(name, "frame length mismatch: its length field " +
                                tool::to_hex(frame.data() + 4, 2) + " (little-endian " +
                                std::to_string(field) + ") means " + std::to_string(field + 5) +
                                " bytes in all, but " + std::to_string(frame.size()) +
                                " were given");
    }
    Bytes data(field > 4 ? field - 4 : 1);
    const int n = formatrecv(frame.data(), int(frame.size()), data.data());
    switch (n) {
        case -11:
            return refuse(name,
                          "not a board frame (status -11): it must begin with fafbfcfd, "
                          "this one begins with " +
                              tool::to_hex(frame.data(), 4));
        case -19:
            return refuse(name,
                          "bad length field (status -19): " + tool::to_hex(frame.data() + 4, 2) +
                              " is " + std::to_string(field) + ", it must be at least 4");
        case -13: {
            uint8_t x = 0;
            for (size_t i = 4; i < field + 3; ++i) x ^= frame[i];
            char buf[96];
            std::snprintf(buf, sizeof buf,
                          "check byte mismatch (status -13): the frame has %02x, its bytes give "
                          "%02x",
                          frame[field + 3], x);
            return refuse(name, buf);
        }
        default:
            break;
    }
    if (n < 0) return refuse(name, "frame refused with status " + std::to_string(n));
    std::printf("command  %02x\n", frame[6]);
    std::printf("data     %s (%s)\n", tool::to_hex(data.data(), size_t(n)).c_str(),
                tool::byte_count(size_t(n)).c_str());
    std::printf("check    %02x ok\n", frame[field + 3]);
    if (frame[field + 4] != kBoardEnd) {
        std::printf("end      %02x\n", frame[field + 4]);
        char buf[64];
        std::snprintf(buf, sizeof buf, "bad end byte: %02x where bb belongs", frame[field + 4]);
        return refuse(name, buf);
    }
    std::printf("end      bb ok\n");
    return kDone;
}

// ---- crc ----------------------------------------------------------------------------------

int cmd_crc(const std::vector<std::string> &args) {
    const char *name = "crc";
    int status;
    if (reject_options(name, args, &status)) return status;
    if (args.empty()) return refuse(name, "needs HEX bytes (\"\" for none)");
    Bytes data;
    std::string error;
    if (!tool::parse_hex(join(args, 0), &data, &error)) return refuse(name, "HEX: " + error);
    unsigned char crc[2];
    Crc16CCITT(data.data(), int(data.size()), crc);
    std::printf("%s\n", tool::to_hex(crc, 2).c_str());
    return kDone;
}

// ---- sim ----------------------------------------------------------------------------------

int cmd_sim(const std::vector<std::string> &args) {
    const char *name = "sim";
    peer::Options options;
    options.record = false;  // a long-running process keeps counters only
    std::string scenario, link;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        const bool has_value = i + 1 < args.size();
        std::string error;
        if (a == "--answer" || a == "--quiet-ms" || a == "--link") {
            if (!has_value) return refuse(name, "option " + a + " needs a value");
            const std::string &v = args[++i];
            if (a == "--answer") {
                Bytes answer;
                if (!tool::parse_hex(v, &answer, &error)) return refuse(name, "--answer: " + error);
                if (answer.empty()) return refuse(name, "--answer: empty frame");
                options.answer = answer;
            } else if (a == "--quiet-ms") {
                long ms;
                if (!tool::parse_number(v, 1, 600000, &ms, &error)) {
                    return refuse(name, "--quiet-ms: " + error);
                }
                options.quiet_ms = int(ms);
            } else {
                if (v.empty()) return refuse(name, "--link: empty path");
                link = v;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return refuse(name, "unknown option " + a);
        } else if (!scenario.empty()) {
            return refuse(name, "more than one scenario given ('" + scenario + "', '" + a + "')");
        } else {
            scenario = a;
        }
    }
    if (scenario.empty()) return refuse(name, "needs a SCENARIO");
    bool known = false;
    options.mode = peer::mode_from_name(scenario, &known);
    if (!known) return refuse(name, "unknown scenario '" + scenario + "'");

    // Blocked before the serving thread exists, so only sigwait below sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    peer::PtyPeer reader(options);
    if (!reader.ok()) return fail(name, "cannot create a pseudo-terminal");
    std::string device = reader.slave_path();
    if (!link.empty()) {
        if (symlink(device.c_str(), link.c_str()) != 0) {
            return fail(name, "cannot create the link " + link + ": " + std::strerror(errno));
        }
        device = link;
    }
    reader.start();
    std::printf("device: %s\n", device.c_str());
    std::printf("A simulated reader ('%s') is serving on %s. Try, in another shell:\n",
                peer::mode_name(options.mode), device.c_str());
    std::printf("  idcard exchange %s aaaaaa96690003a001a2\n", device.c_str());
    std::printf("Ctrl-C stops it.\n");
    std::fflush(stdout);

    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    reader.stop();
    if (!link.empty()) unlink(link.c_str());
    std::printf("stopped: %zu command%s received, %zu answer%s sent%s\n", reader.commands_seen(),
                reader.commands_seen() == 1 ? "" : "s", reader.answers_sent(),
                reader.answers_sent() == 1 ? "" : "s", reader.hung_up() ? ", line hung up" : "");
    return kDone;
}

// ---- the command table --------------------------------------------------------------------

const Command kCommands[] = {
    {"exchange", "exchange DEVICE HEX", "send a security-module frame, print the answer",
     "Opens DEVICE as the reader's serial line (115200 baud, 8 data bits, no parity, raw),\n"
     "sends the security-module frame HEX and waits up to 5 seconds for one answer frame,\n"
     "exactly as the Java exchange does. Prints the answer's hex, the status and the\n"
     "elapsed time.\n"
     "\n"
     "HEX must be a whole frame: aaaaaa9669, a 2-byte big-endian length L, then L bytes.\n"
     "\n"
     "status: the answer's total length, or -100 when the exchange failed (nothing or no\n"
     "acceptable frame within 5 s, the line went away, or an answer over 2500 bytes).\n"
     "\n"
     "example: idcard exchange /dev/ttyUSB0 aaaaaa96690003a001a2\n",
     cmd_exchange},
    {"voice", "voice DEVICE VALUE", "run the voice test with VALUE (0-255)",
     "Opens DEVICE and sends the voice-test board frame fafbfcfd 0500 6b VALUE check bb,\n"
     "then waits up to 5 seconds for the reader's security-module answer frame.\n"
     "VALUE is 0-255, decimal or hex with 0x. Prints the frame sent, the answer's hex,\n"
     "the status and the elapsed time.\n"
     "\n"
     "example: idcard voice /dev/ttyUSB0 1\n",
     cmd_voice},
    {"board-encode", "board-encode CMD [HEX]", "build a board frame from a command and data",
     "Prints the board frame for command byte CMD (0-255, decimal or hex with 0x) and the\n"
     "data bytes HEX (none when left out): fafbfcfd, little-endian length (data + 4),\n"
     "command, data, XOR check of length, command and data, bb. Touches no device.\n"
     "\n"
     "example: idcard board-encode 0x6b 01     prints fafbfcfd05006b016fbb\n",
     cmd_board_encode},
    {"board-decode", "board-decode HEX", "check a board frame, print its command and data",
     "Checks the board frame HEX (start bytes, length field, check byte, end byte) and prints\n"
     "its command byte and data. The frame must be exactly as long as its length field says.\n"
     "Touches no device.\n"
     "\n"
     "example: idcard board-decode fafbfcfd05006b016fbb\n",
     cmd_board_decode},
    {"crc", "crc HEX", "CRC-16 (polynomial 0x1021, initial value 0)",
     "Prints the CRC-16 of the bytes HEX (polynomial 0x1021, initial value 0, high byte\n"
     "first) as four hex digits. \"\" gives the CRC of no bytes. Touches no device.\n"
     "\n"
     "example: idcard crc 313233343536373839     prints 31c3\n",
     cmd_crc},
    {"sim", "sim [OPTIONS] SCENARIO", "play a simulated reader on a pseudo-terminal",
     "Creates a pseudo-terminal, plays the card reader on it and prints its device path\n"
     "on the first line ('device: /dev/pts/N'); serves until Ctrl-C (or SIGTERM).\n"
     "\n"
     "scenarios:\n"
     "  answer    answer every command with the answer frame at once\n"
     "  pieces    the answer in pieces 30 ms apart\n"
     "  garbage   5 garbage bytes, 150 ms pause, then the answer frame (garbage dropped)\n"
     "  toolong   the answer frame followed by 2 extra bytes (refused: -100 after 5 s)\n"
     "  oversize  a frame announcing 3500 bytes (refused at once: -100)\n"
     "  silent    never answer (-100 after 5 s)\n"
     "  hangup    drop the line on the first command (-100 at once)\n"
     "  paced     the answer in 64-byte chunks at 115200 baud pace\n"
     "  echo      answer with the command frame itself\n"
     "\n"
     "options:\n"
     "  --answer HEX    the answer frame (default aaaaaa9669000390009f)\n"
     "  --quiet-ms N    a command without a recognisable frame ends after N ms of quiet (20)\n"
     "  --link PATH     also create the symbolic link PATH to the device (removed on exit)\n",
     cmd_sim},
};
const size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        print_usage(stderr);
        return kRefused;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        if (first == "help" && argc > 2) {
            const Command *c = find_command(argv[2]);
            if (c == nullptr) {
                std::fprintf(stderr, "idcard: unknown command '%s'\n", argv[2]);
                return kRefused;
            }
            print_command_help(*c, stdout);
            return kDone;
        }
        print_usage(stdout);
        return kDone;
    }
    const Command *c = find_command(first);
    if (c == nullptr) {
        std::fprintf(stderr, "idcard: unknown command '%s'\n", first.c_str());
        std::fprintf(stderr, "try 'idcard --help'\n");
        return kRefused;
    }
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (wants_help(args)) {
        print_command_help(*c, stdout);
        return kDone;
    }
    return c->run(args);
}
