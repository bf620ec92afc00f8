// System calls per exchange, each of the library's paths held to its budget: counted with strace
// on the calling thread alone (the simulated reader's thread is left out), for a 10-byte answer
// written at once and for a 1295-byte answer paced at 115200 baud. The test runs this same
// program as the probe under the counter (--probe), through the exported C functions and the
// Java entries of the library itself, driven from C through a JNI environment without a VM.
//
// The 10-byte budgets are the calls each path cannot do without:
//   putdata, recvdata, senddata on a caller's descriptor: the look at what it is (fstat) and
//     what it was opened for (fcntl), its private view (open, close); the input flush before
//     a send; write; poll; read
//   the fixed Java entry: open, the shared hold (flock), read and apply the settings, flush,
//     write, poll, read, close
//   IdCardReader.exchange on its held line: flush, write, poll, read
//   a card read on one IdCardReader opened shared: its open (the wake-up eventfd, open, the
//     shared hold, the settings read, applied and read back), 4 exchanges, its close (the hold
//     let go, the line and the eventfd closed). An exclusive open costs besides TIOCGEXCL,
//     TIOCEXCL and TIOCNXCL a look at the line's other holders in /proc, as many calls as the
//     machine has processes and descriptors (within the look's time budget): not counted here.
// A paced answer may wait and read no more often than the plainest reader (poll, count what
// waits, read it) does plus 2, and besides its 10-byte calls adds only the wake gate's: a look
// at the device for a line the library opened itself, and a read and a write of the settings
// per change of the threshold. Napping through the answer's wire time, the 1295-byte answer
// takes 7 waits and 8 reads on every path (the plain reader 21 and 21, with 21 counts of what
// waits), 24 calls in all on IdCardReader.exchange, 26 for putdata; the bound stays the plain
// reader's, since a peer whose pieces come late makes naps find nothing and the wait goes back to
// the line (at worst the gate's 6 waits and 26 reads).
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "idcarduart.h"
#include "measure/call_count.h"
#include "measure/plain_reader.h"
#include "sim/sim_reader.h"
#include "tests/fake_jni.h"

extern "C" {
JNIEXPORT jint JNICALL Java_com_zarn_idCardUartDevice_publicSecurityIDCardLib_idSamDataExchange(
    JNIEnv *env, jclass, jobject ret, jstring devicePath, jbyteArray command);
JNIEXPORT jlong JNICALL Java_com_zarn_idCardUartDevice_IdCardReader_nativeOpen(
    JNIEnv *env, jclass, jstring devicePath, jboolean exclusive, jint baud, jbyteArray recordPath,
    jlong recordMaxBytes);
JNIEXPORT jbyteArray JNICALL Java_com_zarn_idCardUartDevice_IdCardReader_nativeExchange(
    JNIEnv *env, jclass, jlong handle, jbyteArray command, jint answerTimeoutMillis,
    jobjectArray recordingStopped);
JNIEXPORT void JNICALL Java_com_zarn_idCardUartDevice_IdCardReader_nativeClose(JNIEnv *, jclass,
                                                                               jlong handle);
}

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kRounds = 4;  // counted exchanges per path and answer, after one not counted
constexpr size_t kCardExchanges = 4;
constexpr size_t kPacedSize = 1295;

struct Budget {
    const char *path;
    size_t calls;  // per exchange, 10-byte answer
};
const Budget kBudgets[] = {
    {"putdata", 8},
    {"recvdata", 6},
    {"senddata", 6},
    {"fixed entry", 9},
    {"IdCardReader.exchange", 4},
    // A reader that records: the exchange's one write to the file after it, and the fstat that
    // finds the file removed; nothing during the exchange.
    {"IdCardReader, recorded", 6},
    {"card read", 25},
};
const char *const kFloor = "floor";
constexpr size_t kGateLook = 1;     // fstat of a line the library opened itself
constexpr size_t kGateChanges = 3;  // raised, brought to the last stretch, put back: 2 calls each

const Bytes kCommand = sim::SimReader::sam_frame({0x20, 0x01, 0x22});

Bytes paced_answer() {
    Bytes body(kPacedSize - 7);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + 1);
    return sim::SimReader::sam_frame(body);
}

// ---- The probe: each path's exchanges, marked ----------------------------------------------

struct Probe {
    zrtest::FakeJni jni;
    JNIEnv *env = jni.env();
    jbyteArray command = jni.bytes(kCommand);
    std::vector<uint8_t> out = std::vector<uint8_t>(3000);

    bool exchange(const char *path, const std::string &line, int fd, size_t want) {
        if (strcmp(path, "putdata") == 0) {
            return putdata(fd, kCommand.data(), int(kCommand.size()), out.data()) == int(want);
        }
        if (strcmp(path, "recvdata") == 0) return recvdata(fd, out.data()) == int(want);
        if (strcmp(path, "senddata") == 0) {
            return senddata(fd, int(kCommand.size()), kCommand.data(), 10) == 0;
        }
        if (strcmp(path, kFloor) == 0) {
            return measure::plain_exchange(fd, kCommand.data(), kCommand.size(), out.data(), want,
                                           nullptr) == int(want);
        }
        if (strcmp(path, "fixed entry") == 0) {
            jobject ret = jni.object();
            return Java_com_zarn_idCardUartDevice_publicSecurityIDCardLib_idSamDataExchange(
                       env, nullptr, ret, jni.string(line), command) == int(want) &&
                   zrtest::FakeJni::int_field(ret) == int(want);
        }
        return false;
    }

    bool held_exchange(jlong handle, size_t want) {
        jbyteArray answer = Java_com_zarn_idCardUartDevice_IdCardReader_nativeExchange(
            env, nullptr, handle, command, 5000, nullptr);
        return zrtest::FakeJni::bytes_of(answer).size() == want;
    }

    // One path's rounds on a line of its own; false when an exchange failed.
    bool run(const char *path, const sim::Options &o, const std::string &name) {
        sim::SimReader reader(o);
        if (!reader.ok()) return false;
        reader.start();
        const std::string line = reader.slave_path();
        const size_t want = o.answer.size();
        const bool recorded = strcmp(path, "IdCardReader, recorded") == 0;
        if (strcmp(path, "IdCardReader.exchange") == 0 || strcmp(path, "card read") == 0 ||
            recorded) {
            jstring jline = jni.string(line);
            char file[] = "/tmp/call_budget_XXXXXX";
            const int made = recorded ? mkstemp(file) : -1;
            if (made >= 0) close(made);
            if (recorded && made < 0) return false;
            jbyteArray record = recorded ? jni.bytes(Bytes(file, file + strlen(file))) : nullptr;
            bool ok = true;
            for (int round = 0; round <= kRounds && ok; ++round) {
                const bool card = strcmp(path, "card read") == 0;
                if (round > 0 && card) measure::mark_begin(name.c_str());
                const jlong handle = Java_com_zarn_idCardUartDevice_IdCardReader_nativeOpen(
                    env, nullptr, jline, card ? JNI_FALSE : JNI_TRUE, 115200, record, 1 << 20);
                if (handle == 0) return false;
                for (size_t i = 0; i < (card ? kCardExchanges : 1) && ok; ++i) {
                    if (round > 0 && !card) measure::mark_begin(name.c_str());
                    ok = held_exchange(handle, want);
                    if (round > 0 && !card) measure::mark_end(name.c_str());
                }
                Java_com_zarn_idCardUartDevice_IdCardReader_nativeClose(env, nullptr, handle);
                if (round > 0 && card) measure::mark_end(name.c_str());
            }
            if (recorded) {
                // The last round's exchange went into the file: the first line, the command and
                // the answer's pieces.
                FILE *f = fopen(file, "r");
                int lines = 0;
                for (int c; f != nullptr && (c = fgetc(f)) != EOF;) lines += c == '\n';
                if (f != nullptr) fclose(f);
                unlink(file);
                if (lines < 3) {
                    fprintf(stderr, "probe: %s: the recording holds %d lines, not 3 or more\n",
                            path, lines);
                    return false;
                }
            }
            return ok;
        }
        // The C functions work on a caller's descriptor, the current port; the fixed entry
        // opens its own line each time.
        const int fd = zr_open("", line.c_str());
        if (fd < 0) return false;
        bool ok = true;
        for (int round = 0; round <= kRounds && ok; ++round) {
            if (strcmp(path, "recvdata") == 0)
                ok = sendcmd(int(kCommand.size()), kCommand.data()) == 0;
            if (round > 0) measure::mark_begin(name.c_str());
            ok = ok && exchange(path, line, fd, want);
            if (round > 0) measure::mark_end(name.c_str());
            // The answer a send alone brought is taken off before the next round.
            if (ok && strcmp(path, "senddata") == 0) ok = recvdata(fd, out.data()) == int(want);
        }
        zr_close(fd);
        return ok;
    }
};

int run_probe() {
    Probe probe;
    sim::Options ten;
    ten.record = false;
    sim::Options paced = ten;
    paced.mode = sim::Mode::Paced;
    paced.answer = paced_answer();
    paced.paced_chunk = 64;
    paced.paced_gap_ms = 5.5;
    for (const Budget &b : kBudgets) {
        if (!probe.run(b.path, ten, std::string(b.path) + "/10")) {
            fprintf(stderr, "probe: %s failed on the 10-byte answer\n", b.path);
            return 1;
        }
    }
    for (const Budget &b : kBudgets) {
        if (strcmp(b.path, "card read") == 0) continue;
        if (!probe.run(b.path, paced, std::string(b.path) + "/paced")) {
            fprintf(stderr, "probe: %s failed on the paced answer\n", b.path);
            return 1;
        }
    }
    if (!probe.run(kFloor, paced, std::string(kFloor) + "/paced")) return 1;
    return 0;
}

// ---- The test -------------------------------------------------------------------------------

std::string g_self;

std::vector<measure::Stretch> of(const std::vector<measure::Stretch> &all,
                                 const std::string &name) {
    std::vector<measure::Stretch> picked;
    for (const measure::Stretch &s : all) {
        if (s.name == name) picked.push_back(s);
    }
    return picked;
}

size_t settings_calls(const measure::Stretch &s) {
    auto at = s.each.find("ioctl");
    return at == s.each.end() ? 0 : at->second;
}

TEST(SystemCalls, EachPathWithinItsBudgetPerExchange) {
    ASSERT_TRUE(measure::can_count_calls()) << "strace is needed (Debian package strace)";
    std::string error;
    const std::vector<measure::Stretch> all = measure::count_calls({g_self, "--probe"}, &error);
    ASSERT_TRUE(error.empty()) << error;

    const std::vector<measure::Stretch> floor = of(all, std::string(kFloor) + "/paced");
    ASSERT_EQ(floor.size(), size_t(kRounds));
    size_t floor_waits = 0;
    for (const measure::Stretch &s : floor) floor_waits = std::max(floor_waits, s.waits_and_reads);
    printf("%-24s %-7s %6s %14s  %s\n", "path", "answer", "calls", "waits + reads", "calls");
    for (const Budget &b : kBudgets) {
        const std::vector<measure::Stretch> ten = of(all, std::string(b.path) + "/10");
        ASSERT_EQ(ten.size(), size_t(kRounds)) << b.path;
        for (const measure::Stretch &s : ten) {
            printf("%-24s %-7s %6zu %14zu  %s\n", b.path, "10", s.calls, s.waits_and_reads,
                   s.listed().c_str());
            EXPECT_LE(s.calls, b.calls) << b.path << ", 10-byte answer: " << s.listed();
        }
        if (strcmp(b.path, "card read") == 0) continue;
        const std::vector<measure::Stretch> paced = of(all, std::string(b.path) + "/paced");
        ASSERT_EQ(paced.size(), size_t(kRounds)) << b.path;
        for (const measure::Stretch &s : paced) {
            printf("%-24s %-7s %6zu %14zu  %s\n", b.path, "paced", s.calls, s.waits_and_reads,
                   s.listed().c_str());
            EXPECT_LE(s.waits_and_reads, floor_waits + measure::kPacedReturnsOverPlain)
                << b.path << ", paced answer: waits and reads over the plain reader's ("
                << floor_waits << ")";
            const size_t others = s.calls - s.waits_and_reads;
            const size_t ten_others = b.calls - ten[0].waits_and_reads;
            const size_t gate =
                settings_calls(s) - std::min(settings_calls(s), settings_calls(ten[0]));
            EXPECT_LE(gate, 2 * kGateChanges) << b.path << ": " << s.listed();
            EXPECT_LE(others, ten_others + kGateLook + gate) << b.path << ": " << s.listed();
        }
    }
    for (const measure::Stretch &s : floor) {
        printf("%-24s %-7s %6zu %14zu  %s\n", kFloor, "paced", s.calls, s.waits_and_reads,
               s.listed().c_str());
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--probe") == 0) return run_probe();
    g_self = argv[0];
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
