// The entries behind com.zarn.idCardUartDevice.IdCardReader: a line kept open in a handle of
// its own, exchanges on it that end in an ExchangeException with a reason, and a wake-up that
// stops a waiting exchange. Everything a reader needs lives in its handle; the Java class
// decides when the handle may be freed.
#include <errno.h>
#include <jni.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "frames/exchange.h"
#include "java_path.h"
#include "serial/held_line.h"

namespace {

constexpr char kExchangeException[] = "com/zarn/idCardUartDevice/ExchangeException";

zr::HeldLine *held(jlong handle) {
    return reinterpret_cast<zr::HeldLine *>(static_cast<intptr_t>(handle));
}

// Throws IOException("open PATH: WHY"), PATH as the Java string was given.
void throw_open_failure(JNIEnv *env, jstring path, const char *why) {
    jclass type = env->FindClass("java/io/IOException");
    if (type == nullptr) return;
    const char *shown = env->GetStringUTFChars(path, nullptr);
    if (shown == nullptr) return;
    size_t size = strlen(shown) + strlen(why) + sizeof "open : ";
    char *message = static_cast<char *>(malloc(size));
    if (message != nullptr) {
        snprintf(message, size, "open %s: %s", shown, why);
        env->ThrowNew(type, message);
        free(message);
    } else {
        env->ThrowNew(type, why);
    }
    env->ReleaseStringUTFChars(path, shown);
    env->DeleteLocalRef(type);
}

// The name of the ExchangeException.Reason for a failed exchange.
const char *reason_name(const zr::Exchanged &x) {
    if (!x.sent_all) {
        switch (x.send.ended.end) {
            case zr::End::TimedOut:
                return "SEND_TIMED_OUT";
            case zr::End::Closed:
                return "CLOSED";
            case zr::End::Done:
            case zr::End::Refused:
            case zr::End::Gone:
                break;
        }
        return "LINE_GONE";
    }
    switch (x.answer.kind) {
        case zr::FrameReceived::TimedOut:
            return x.answer.received > 0 ? "INCOMPLETE_ANSWER" : "NO_ANSWER";
        case zr::FrameReceived::HeaderDropped:
            return "NOT_A_FRAME";
        case zr::FrameReceived::Refused:
            return "ANSWER_TOO_LONG";
        case zr::FrameReceived::Spoiled:
            return "BYTES_BEYOND_FRAME";
        case zr::FrameReceived::Closed:
            return "CLOSED";
        case zr::FrameReceived::Completed:
        case zr::FrameReceived::Gone:
            break;
    }
    return "LINE_GONE";
}

jbyteArray new_bytes(JNIEnv *env, const unsigned char *data, size_t size) {
    jbyteArray array = env->NewByteArray(static_cast<jsize>(size));
    if (array != nullptr && size > 0) {
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(size),
                                reinterpret_cast<const jbyte *>(data));
    }
    return array;
}

// The answer's bytes that came, bytes beyond its announced length left out.
size_t frame_bytes(const zr::Exchanged &x) {
    if (!x.sent_all) return 0;
    if (x.answer.kind == zr::FrameReceived::Spoiled) return x.answer.announced;
    return x.answer.received;
}

// Throws the ExchangeException that says how the exchange failed.
void throw_exchange_failure(JNIEnv *env, const zr::Exchanged &x, const unsigned char *answer) {
    jclass type = env->FindClass(kExchangeException);
    if (type == nullptr) return;
    jmethodID make = env->GetMethodID(type, "<init>", "(Ljava/lang/String;Ljava/lang/String;[B)V");
    char why[160];
    zr::describe_exchange(x, why, sizeof why);
    jstring reason = make ? env->NewStringUTF(reason_name(x)) : nullptr;
    jstring message = reason ? env->NewStringUTF(why) : nullptr;
    jbyteArray received = message ? new_bytes(env, answer, frame_bytes(x)) : nullptr;
    if (received != nullptr) {
        jobject error = env->NewObject(type, make, reason, message, received);
        if (error != nullptr) env->Throw(static_cast<jthrowable>(error));
        env->DeleteLocalRef(error);
    }
    env->DeleteLocalRef(received);
    env->DeleteLocalRef(message);
    env->DeleteLocalRef(reason);
    env->DeleteLocalRef(type);
}

}  // namespace

extern "C" JNIEXPORT jlong JNICALL
Java_com_zarn_idCardUartDevice_IdCardReader_nativeOpen(JNIEnv *env, jclass, jstring devicePath) {
    zr::JavaPath path(env, devicePath);
    if (env->ExceptionCheck()) return 0;
    if (path.refusal() != nullptr) {
        throw_open_failure(env, devicePath, path.holds_nul() ? strerror(ENOENT) : path.refusal());
        return 0;
    }
    void *memory = malloc(sizeof(zr::HeldLine));
    if (memory == nullptr) {
        throw_open_failure(env, devicePath, strerror(ENOMEM));
        return 0;
    }
    zr::HeldLine *line = new (memory) zr::HeldLine();
    // An empty string converts to no bytes at all; it names no file either.
    zr::Opened opened = zr::open_held_line(path.name() ? path.name() : "", line);
    if (!opened.ok()) {
        free(memory);
        char why[128];
        zr::describe_open_failure(opened, why, sizeof why);
        throw_open_failure(env, devicePath, why);
        return 0;
    }
    return static_cast<jlong>(reinterpret_cast<intptr_t>(line));
}

extern "C" JNIEXPORT jbyteArray JNICALL Java_com_zarn_idCardUartDevice_IdCardReader_nativeExchange(
    JNIEnv *env, jclass, jlong handle, jbyteArray command, jint length, jint answerTimeoutMillis) {
    zr::HeldLine *line = held(handle);
    // The Java class checks all of this first; these checks keep a call made some other way
    // (reflection) from reading past the array or using no handle.
    if (line == nullptr || command == nullptr || length < 0 ||
        length > env->GetArrayLength(command) || answerTimeoutMillis <= 0) {
        jclass type = env->FindClass("java/lang/IllegalArgumentException");
        if (type != nullptr) env->ThrowNew(type, "no open reader or no whole command");
        return nullptr;
    }
    jbyte *cmd = env->GetByteArrayElements(command, nullptr);
    if (cmd == nullptr) return nullptr;  // out of memory: the error is pending
    zr::ExchangeWait wait;
    wait.answer_limit_ms = answerTimeoutMillis;
    wait.wake_fd = line->wake_read;
    wait.keep_partial = true;
    unsigned char answer[zr::kAnswerCapacity];
    zr::Exchanged x = zr::exchange_sam(line->fd, line->fd, reinterpret_cast<unsigned char *>(cmd),
                                       static_cast<size_t>(length), answer, wait);
    env->ReleaseByteArrayElements(command, cmd, JNI_ABORT);
    if (x.ok()) return new_bytes(env, answer, x.answer.received);
    throw_exchange_failure(env, x, answer);
    return nullptr;
}

extern "C" JNIEXPORT void JNICALL
Java_com_zarn_idCardUartDevice_IdCardReader_nativeWake(JNIEnv *, jclass, jlong handle) {
    if (handle != 0) zr::wake_held_line(*held(handle));
}

extern "C" JNIEXPORT void JNICALL
Java_com_zarn_idCardUartDevice_IdCardReader_nativeClose(JNIEnv *, jclass, jlong handle) {
    zr::HeldLine *line = held(handle);
    if (line == nullptr) return;
    zr::close_held_line(line);
    line->~HeldLine();
    free(line);
}
