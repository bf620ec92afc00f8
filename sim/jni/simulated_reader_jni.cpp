// The desktop test kit's bridge to the simulated reader: the native methods of
// com.zarn.idCardUartDevice.testing.SimulatedReader, in a library of its own
// (libIdentityCardUartSim.so) that the library proper never contains.
//
// The Java class owns the handle: it makes no call on a handle after nativeFree, and frees it
// only once no other call on it is under way.
#include <jni.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "sim/recording.h"
#include "sim/sim_reader.h"

namespace {

// The kinds of Answer, as SimulatedReader hands them over.
constexpr jint kPlay = 0;
constexpr jint kSilence = 1;
constexpr jint kHangUp = 2;

sim::SimReader *reader_of(jlong handle) { return reinterpret_cast<sim::SimReader *>(handle); }

void throw_new(JNIEnv *env, const char *class_name, const std::string &message) {
    jclass c = env->FindClass(class_name);
    if (c != nullptr) env->ThrowNew(c, message.c_str());
}

bool ints_of(JNIEnv *env, jintArray array, std::vector<jint> *out) {
    const jsize n = env->GetArrayLength(array);
    out->resize(size_t(n));
    if (n > 0) env->GetIntArrayRegion(array, 0, n, out->data());
    return !env->ExceptionCheck();
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL
Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeStart(JNIEnv *env, jclass) {
    sim::Options options;
    options.mode = sim::Mode::Silent;  // with nothing queued it stays silent
    auto *reader = new (std::nothrow) sim::SimReader(options);
    if (reader == nullptr || !reader->ok()) {
        delete reader;
        throw_new(env, "java/lang/IllegalStateException",
                  "the simulated reader cannot create a pseudo-terminal");
        return 0;
    }
    reader->start();
    return reinterpret_cast<jlong>(reader);
}

JNIEXPORT jstring JNICALL Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeDevicePath(
    JNIEnv *env, jclass, jlong handle) {
    return env->NewStringUTF(reader_of(handle)->slave_path().c_str());
}

// Queues one answer: `bytes` cut into pieces of `sizes`, each after the pause in `delays`.
// False when the reader has hung up already.
JNIEXPORT jboolean JNICALL Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeEnqueue(
    JNIEnv *env, jclass, jlong handle, jint kind, jbyteArray bytes, jintArray sizes,
    jintArray delays) {
    sim::SimReader *reader = reader_of(handle);
    if (reader->hung_up()) return JNI_FALSE;
    sim::Reply reply;
    reply.kind = kind == kSilence  ? sim::Reply::Silence
                 : kind == kHangUp ? sim::Reply::HangUp
                                   : sim::Reply::Play;
    if (kind == kPlay) {
        std::vector<jint> size, delay;
        if (!ints_of(env, sizes, &size) || !ints_of(env, delays, &delay)) return JNI_FALSE;
        const jsize total = env->GetArrayLength(bytes);
        sim::Bytes all(static_cast<size_t>(total));
        if (total > 0) {
            env->GetByteArrayRegion(bytes, 0, total, reinterpret_cast<jbyte *>(all.data()));
        }
        if (env->ExceptionCheck()) return JNI_FALSE;
        size_t at = 0;
        for (size_t i = 0; i < size.size() && i < delay.size(); ++i) {
            const size_t n = std::min(size_t(std::max(0, size[i])), all.size() - at);
            reply.pieces.push_back({sim::Bytes(all.begin() + long(at), all.begin() + long(at + n)),
                                    std::max(0, delay[i])});
            at += n;
        }
    }
#ifdef IDCARD_PLANTED_FAULT
    // The test kit's own check builds this fault in, to see its suite fail: the last byte of
    // every answer goes missing.
    if (!reply.pieces.empty() && !reply.pieces.back().bytes.empty()) {
        reply.pieces.back().bytes.pop_back();
    }
#endif
    reader->enqueue(std::move(reply));
    return JNI_TRUE;
}

// The next command, waiting up to timeoutMillis; null when none came.
JNIEXPORT jbyteArray JNICALL
Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeTakeCommand(JNIEnv *env, jclass,
                                                                         jlong handle,
                                                                         jint timeout_ms) {
    sim::Bytes command;
    if (!reader_of(handle)->take_command(&command, std::max(0, int(timeout_ms)))) return nullptr;
    jbyteArray out = env->NewByteArray(jsize(command.size()));
    if (out != nullptr && !command.empty()) {
        env->SetByteArrayRegion(out, 0, jsize(command.size()),
                                reinterpret_cast<const jbyte *>(command.data()));
    }
    return out;
}

JNIEXPORT jint JNICALL Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeCommandCount(
    JNIEnv *, jclass, jlong handle) {
    return jint(reader_of(handle)->commands_seen());
}

// Serves the recording `text` (read from the file `name`); the refusal, or null when taken.
JNIEXPORT jstring JNICALL Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeReplay(
    JNIEnv *env, jclass, jlong handle, jbyteArray text, jstring name) {
    const jsize n = env->GetArrayLength(text);
    std::string content(size_t(n), '\0');
    if (n > 0) env->GetByteArrayRegion(text, 0, n, reinterpret_cast<jbyte *>(&content[0]));
    const char *chars = env->GetStringUTFChars(name, nullptr);
    if (env->ExceptionCheck() || chars == nullptr) return nullptr;
    const std::string file = chars;
    env->ReleaseStringUTFChars(name, chars);
    std::vector<sim::Chunk> chunks;
    std::string error;
    sim::SimReader *reader = reader_of(handle);
    if (!sim::parse_recording(content, file, &chunks, &error))
        return env->NewStringUTF(error.c_str());
    reader->replay(sim::exchanges_of(chunks, reader->options().quiet_ms), sim::OnMismatch::Silent);
    return nullptr;
}

// Where the first whole frame of `bytes` ends, as the simulated reader judges frames: the
// end, 0 when no frame is whole, or -1 when bytes come before the first frame.
JNIEXPORT jint JNICALL Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeFrameEnd(
    JNIEnv *env, jclass, jbyteArray bytes) {
    const jsize n = env->GetArrayLength(bytes);
    sim::Bytes b(static_cast<size_t>(n));
    if (n > 0) env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte *>(b.data()));
    if (env->ExceptionCheck()) return 0;
    size_t start = 0;
    const size_t end = sim::SimReader::complete_frame_end(b, &start);
    if (end == 0) return 0;
    return start > 0 ? -1 : jint(end);
}

// Drops the line: an exchange waiting on it ends at once.
JNIEXPORT void JNICALL Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeHangUp(
    JNIEnv *, jclass, jlong handle) {
    reader_of(handle)->hang_up();
}

JNIEXPORT void JNICALL
Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeFree(JNIEnv *, jclass, jlong handle) {
    delete reader_of(handle);
}

}  // extern "C"
