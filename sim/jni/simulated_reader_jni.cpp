// The desktop test kit's bridge to the simulated reader: the native methods of
// com.zarn.idCardUartDevice.testing.SimulatedReader, in a library of its own
// (libIdentityCardUartSim.so) that the library proper never contains.
//
// The Java class owns the handle: it makes no call on a handle after nativeFree, and frees it
// only once no other call on it is under way.
#include <jni.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sim/recording.h"
#include "sim/sim_reader.h"

namespace {

// The kinds of Answer by the numbers SimulatedReader hands them over with (Answer.Kind's
// codes; a test holds the two to each other by name).
struct AnswerKind {
    jint code;
    const char *name;
    sim::Reply::Kind kind;
};
constexpr AnswerKind kAnswerKinds[] = {{0, "PLAY", sim::Reply::Play},
                                       {1, "SILENCE", sim::Reply::Silence},
                                       {2, "HANG_UP", sim::Reply::HangUp},
                                       {3, "STALL", sim::Reply::Stall}};

const AnswerKind *answer_kind(jint code) {
    for (const AnswerKind &k : kAnswerKinds) {
        if (k.code == code) return &k;
    }
    return nullptr;
}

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

// One answer as an Answer gives it: `bytes` cut into pieces of `sizes`, each after the pause
// in `delays`. False when the arrays cannot be read.
bool reply_of(JNIEnv *env, jint kind, jbyteArray bytes, jintArray sizes, jintArray delays,
              sim::Reply *reply) {
    const AnswerKind *k = answer_kind(kind);
    reply->kind = k == nullptr ? sim::Reply::Silence : k->kind;
    reply->pieces.clear();
    if (reply->kind != sim::Reply::Play) return true;
    std::vector<jint> size, delay;
    if (!ints_of(env, sizes, &size) || !ints_of(env, delays, &delay)) return false;
    const jsize total = env->GetArrayLength(bytes);
    sim::Bytes all(static_cast<size_t>(total));
    if (total > 0) env->GetByteArrayRegion(bytes, 0, total, reinterpret_cast<jbyte *>(all.data()));
    if (env->ExceptionCheck()) return false;
    size_t at = 0;
    for (size_t i = 0; i < size.size() && i < delay.size(); ++i) {
        const size_t n = std::min(size_t(std::max(0, size[i])), all.size() - at);
        reply->pieces.push_back({sim::Bytes(all.begin() + long(at), all.begin() + long(at + n)),
                                 std::max(0, delay[i])});
        at += n;
    }
#ifdef IDCARD_PLANTED_FAULT
    // The test kit's own check builds this fault in, to see its suite fail: the last byte of
    // every answer goes missing.
    if (!reply->pieces.empty() && !reply->pieces.back().bytes.empty()) {
        reply->pieces.back().bytes.pop_back();
    }
#endif
    return true;
}

// The app's own function, through SimulatedReader.answerFor on the serving thread, which is
// attached to the virtual machine for each call.
class JavaResponder : public sim::Responder {
  public:
    JavaResponder(JavaVM *vm, jobject reader, jmethodID answer_for)
        : vm_(vm), reader_(reader), answer_for_(answer_for) {}
    ~JavaResponder() override {
        with_env([this](JNIEnv *env) { env->DeleteGlobalRef(reader_); });
    }

    sim::Reply answer(const sim::Heard &heard) override {
        sim::Reply reply;
        reply.kind = sim::Reply::Silence;
        with_env([&](JNIEnv *env) {
            jbyteArray command = env->NewByteArray(jsize(heard.command.size()));
            if (command == nullptr) {
                env->ExceptionClear();
                return;
            }
            env->SetByteArrayRegion(command, 0, jsize(heard.command.size()),
                                    reinterpret_cast<const jbyte *>(heard.command.data()));
            env->CallVoidMethod(reader_, answer_for_, reinterpret_cast<jlong>(&reply), command);
            // answerFor keeps what the function threw; what is left is the machine's own.
            if (env->ExceptionCheck()) {
                env->ExceptionClear();
                reply.kind = sim::Reply::Silence;
            }
            env->DeleteLocalRef(command);
        });
        return reply;
    }

  private:
    template <typename F>
    void with_env(F f) {
        JNIEnv *env = nullptr;
        bool attached = false;
        if (vm_->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) == JNI_EDETACHED) {
            JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char *>("simulated reader"), nullptr};
            if (vm_->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(&env), &args) !=
                JNI_OK) {
                return;
            }
            attached = true;
        }
        if (env == nullptr) return;
        f(env);
        if (attached) vm_->DetachCurrentThread();
    }

    JavaVM *vm_;
    jobject reader_;  // a global reference
    jmethodID answer_for_;
};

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

// Queues one answer (see reply_of). False when the reader has hung up already.
JNIEXPORT jboolean JNICALL Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeEnqueue(
    JNIEnv *env, jclass, jlong handle, jint kind, jbyteArray bytes, jintArray sizes,
    jintArray delays) {
    sim::SimReader *reader = reader_of(handle);
    if (reader->hung_up()) return JNI_FALSE;
    sim::Reply reply;
    if (!reply_of(env, kind, bytes, sizes, delays, &reply)) return JNI_FALSE;
    reader->enqueue(std::move(reply));
    return JNI_TRUE;
}

// The answer the app's function gave, into the reply JavaResponder waits for.
JNIEXPORT void JNICALL Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeFill(
    JNIEnv *env, jclass, jlong reply, jint kind, jbyteArray bytes, jintArray sizes,
    jintArray delays) {
    reply_of(env, kind, bytes, sizes, delays, reinterpret_cast<sim::Reply *>(reply));
}

// Every answer from now on is the app's function's, through reader.answerFor.
JNIEXPORT void JNICALL Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeRespond(
    JNIEnv *env, jclass, jlong handle, jobject reader) {
    JavaVM *vm = nullptr;
    if (env->GetJavaVM(&vm) != JNI_OK) return;
    jclass c = env->GetObjectClass(reader);
    jmethodID answer_for = env->GetMethodID(c, "answerFor", "(J[B)V");
    if (answer_for == nullptr) return;  // NoSuchMethodError pending
    jobject ref = env->NewGlobalRef(reader);
    if (ref == nullptr) return;
    auto responder =
        std::shared_ptr<JavaResponder>(new (std::nothrow) JavaResponder(vm, ref, answer_for));
    if (!responder) {
        env->DeleteGlobalRef(ref);
        throw_new(env, "java/lang/OutOfMemoryError", "the simulated reader's responder");
        return;
    }
    reader_of(handle)->respond(std::move(responder));
}

// Answers only while the line is at `baud` from now on, noise otherwise.
JNIEXPORT void JNICALL Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeSpeed(
    JNIEnv *, jclass, jlong handle, jint baud) {
    sim::SimReader *reader = reader_of(handle);
    sim::Options o = reader->options();
    o.line_baud = uint32_t(baud);
    reader->set_options(o);
}

// The name the bridge gives an answer kind's number, or null for a number it does not know.
JNIEXPORT jstring JNICALL Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeKindName(
    JNIEnv *env, jclass, jint code) {
    const AnswerKind *k = answer_kind(code);
    return k == nullptr ? nullptr : env->NewStringUTF(k->name);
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

// Serves the recording at `path` (the bytes of its name), matched by order (0) or by command
// (1). Null, or the refusal: 1 when the file cannot be read, 2 when it is no recording or a
// line is bad, then the message's bytes (a name or a line in any encoding goes back as it is).
JNIEXPORT jbyteArray JNICALL Java_com_zarn_idCardUartDevice_testing_SimulatedReader_nativeReplay(
    JNIEnv *env, jclass, jlong handle, jbyteArray path, jint match) {
    const jsize n = env->GetArrayLength(path);
    std::string file(static_cast<size_t>(n), '\0');
    if (n > 0) env->GetByteArrayRegion(path, 0, n, reinterpret_cast<jbyte *>(&file[0]));
    if (env->ExceptionCheck()) return nullptr;
    sim::SimReader *reader = reader_of(handle);
    std::vector<sim::RecordedExchange> exchanges;
    std::string error;
    bool unreadable = false;
    if (!sim::read_exchanges(file, reader->options().quiet_ms, &exchanges, &error, &unreadable)) {
        const std::string refusal = std::string(1, unreadable ? '\1' : '\2') + error;
        jbyteArray out = env->NewByteArray(jsize(refusal.size()));
        if (out != nullptr) {
            env->SetByteArrayRegion(out, 0, jsize(refusal.size()),
                                    reinterpret_cast<const jbyte *>(refusal.data()));
        }
        return out;
    }
    reader->replay(std::move(exchanges), sim::OnMismatch::Silent,
                   match == 1 ? sim::Match::Command : sim::Match::Order);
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
