// The rig's line for Java tests: the line a case runs on (a guest's UART or USB serial adapter
// inside the rig, a pseudo-terminal elsewhere) and what its reader plays, so that a test can
// pull the cable while a Java call is under way.
#include <jni.h>
#include <time.h>

#include <memory>
#include <string>
#include <thread>

#include "sim/sim_reader.h"
#include "tests/uart/reader_line.h"

namespace {

std::unique_ptr<rig::ReaderLine> g_line;
std::thread g_unplugger;
int64_t g_unplugged_ns = 0;
constexpr int64_t kCommandLimitNs = 10000000000;

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Body bytes 0, 7, 14, ... for a frame of `total` bytes in all.
sim::Bytes frame_of_total(int total) {
    sim::Bytes body(size_t(total) - 7);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7);
    return sim::SimReader::sam_frame(body);
}

jstring path_string(JNIEnv *env) {
    return g_line ? env->NewStringUTF(g_line->path().c_str()) : nullptr;
}

}  // namespace

extern "C" {

// Opens the line; its path, or null (the reason on standard error).
JNIEXPORT jstring JNICALL Java_idcardtest_support_RigCable_open(JNIEnv *env, jclass) {
    std::string error;
    g_line = rig::ReaderLine::open(&error);
    if (!g_line) std::fprintf(stderr, "rig line: %s\n", error.c_str());
    return path_string(env);
}

JNIEXPORT jstring JNICALL Java_idcardtest_support_RigCable_describe(JNIEnv *env, jclass) {
    return g_line ? env->NewStringUTF(g_line->describe().c_str()) : nullptr;
}

// The reader answers the next command with the first `first` bytes of a frame of `total`
// bytes at once, the rest only after 30 s.
JNIEXPORT jboolean JNICALL Java_idcardtest_support_RigCable_playPart(JNIEnv *, jclass, jint total,
                                                                     jint first) {
    const sim::Bytes f = frame_of_total(total);
    sim::Options o;
    o.script = {{sim::Bytes(f.begin(), f.begin() + first), 0},
                {sim::Bytes(f.begin() + first, f.end()), 30000}};
    return g_line && g_line->play(o);
}

// The reader answers every command with a whole frame of `total` bytes.
JNIEXPORT jboolean JNICALL Java_idcardtest_support_RigCable_playAnswer(JNIEnv *, jclass,
                                                                       jint total) {
    sim::Options o;
    o.answer = frame_of_total(total);
    return g_line && g_line->play(o);
}

// The cable is pulled, on a thread of its own, `ms` after the reader has taken in
// `command_bytes` bytes (or after 10 s without them): the call is then waiting for its answer,
// however long the line took to get there.
JNIEXPORT void JNICALL Java_idcardtest_support_RigCable_unplugAfterCommand(JNIEnv *, jclass,
                                                                           jint command_bytes,
                                                                           jint ms) {
    g_unplugged_ns = 0;
    g_unplugger = std::thread([command_bytes, ms] {
        if (!g_line) return;
        for (const int64_t end = monotonic_ns() + kCommandLimitNs;
             g_line->received().size() < size_t(command_bytes) && monotonic_ns() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (g_line->unplug()) g_unplugged_ns = monotonic_ns();
    });
}

// Waits for the unplug; the monotonic time (ns) it was done, 0 when it failed.
JNIEXPORT jlong JNICALL Java_idcardtest_support_RigCable_unplugged(JNIEnv *, jclass) {
    if (g_unplugger.joinable()) g_unplugger.join();
    return g_unplugged_ns;
}

// Plugs the line back in; its path (perhaps a new one), or null.
JNIEXPORT jstring JNICALL Java_idcardtest_support_RigCable_plug(JNIEnv *env, jclass) {
    return g_line && g_line->plug() ? path_string(env) : nullptr;
}

JNIEXPORT jlong JNICALL Java_idcardtest_support_RigCable_monotonicNanos(JNIEnv *, jclass) {
    return monotonic_ns();
}

}  // extern "C"
