// The entries behind com.zarn.idCardUartDevice.IdCardReader: a line kept open in a handle of
// its own, exchanges on it that end in an ExchangeException with a reason, a wake-up that
// stops a waiting exchange, and the reader's recording of its own traffic. Everything a reader
// needs lives in its handle; the Java class decides when the handle may be freed.
#include <errno.h>
#include <jni.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "frames/exchange.h"
#include "frames/exchange_failure.h"
#include "jni/failure_log.h"
#include "jni/java_path.h"
#include "serial/held_line.h"
#include "serial/recording_writer.h"
#include "serial/wire_observer.h"
#include "util/shown_text.h"

namespace {

constexpr char kExchangeException[] = "com/zarn/idCardUartDevice/ExchangeException";

// A reader's handle: its line and, when the app asked for it, the recording of its traffic,
// fed by the line's own observer while an exchange runs and written out after each one.
struct Reader {
    zr::HeldLine line;
    zr::RecordingWriter recording;
    zr::WireObserver observer;
};

Reader *held(jlong handle) { return reinterpret_cast<Reader *>(static_cast<intptr_t>(handle)); }

void record_event(void *context, const zr::WireEvent &e) {
    zr::RecordingWriter *recording = static_cast<zr::RecordingWriter *>(context);
    if (e.kind == zr::WireEventKind::Write) {
        recording->add(e.ns, zr::ChunkDirection::AppToReader, e.data, e.size);
    } else if (e.kind == zr::WireEventKind::Read || e.kind == zr::WireEventKind::Drained) {
        recording->add(e.ns, zr::ChunkDirection::ReaderToApp, e.data, e.size);
    }
}

void throw_io_exception(JNIEnv *env, const char *message) {
    jclass type = env->FindClass("java/io/IOException");
    if (type != nullptr) env->ThrowNew(type, message);
    env->DeleteLocalRef(type);
}

void free_reader(Reader *reader) {
    if (reader->recording.recording()) zr::remove_line_observer(reader->line.fd);
    zr::close_held_line(&reader->line);
    reader->~Reader();
    free(reader);
}

// Starts the recording the app asked for on the open `reader`, to the file whose bytes Java
// gives in `path`; false with the IOException thrown when it cannot be had.
bool start_recording(JNIEnv *env, Reader *reader, jbyteArray path, jlong max_bytes) {
    const jsize length = env->GetArrayLength(path);
    char *name = static_cast<char *>(malloc(size_t(length) + 1));
    char why[400];
    if (name == nullptr) {
        throw_io_exception(env, strerror(ENOMEM));
        return false;
    }
    env->GetByteArrayRegion(path, 0, length, reinterpret_cast<jbyte *>(name));
    name[length] = '\0';
    bool started;
    if (strlen(name) != size_t(length)) {
        // A NUL inside: the C string would name some other file.
        char shown[256];
        zr::shown_text(name, size_t(length), shown, sizeof shown);
        snprintf(why, sizeof why, "cannot write %s: %s", shown, strerror(ENOENT));
        started = false;
    } else {
        // The Java class takes no bound under 1024; a call made some other way with none at
        // all is refused by the writer.
        const uint64_t bound = max_bytes > 0 ? static_cast<uint64_t>(max_bytes) : 0;
        started = reader->recording.open(name, bound, why, sizeof why, reader->line.fd);
    }
    free(name);
    reader->observer = zr::WireObserver{record_event, &reader->recording};
    if (started && !zr::add_line_observer(reader->line.fd, &reader->observer)) {
        reader->recording.close();
        snprintf(why, sizeof why, "cannot record: %s", strerror(ENOMEM));
        started = false;
    }
    if (!started) throw_io_exception(env, why);
    return started;
}

// Writes out what the exchange did; the first time the recording stops, says why in the log
// and in `stopped[0]` for the Java reader. The exchange's outcome is the same either way.
void finish_recording(JNIEnv *env, Reader *reader, jobjectArray stopped) {
    if (!reader->recording.recording() || reader->recording.flush()) return;
    zr::remove_line_observer(reader->line.fd);
    const char *why = reader->recording.stopped();
    zr::log_failure("IdCardReader: the recording stopped: %s; exchanges go on unrecorded", why);
    if (stopped == nullptr || env->GetArrayLength(stopped) < 1) return;
    jstring reason = env->NewStringUTF(why);
    if (reason != nullptr) env->SetObjectArrayElement(stopped, 0, reason);
    env->DeleteLocalRef(reason);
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

void throw_illegal_argument(JNIEnv *env, const char *why) {
    jclass type = env->FindClass("java/lang/IllegalArgumentException");
    if (type != nullptr) env->ThrowNew(type, why);
    env->DeleteLocalRef(type);
}

jbyteArray new_bytes(JNIEnv *env, const unsigned char *data, size_t size) {
    jbyteArray array = env->NewByteArray(static_cast<jsize>(size));
    if (array != nullptr && size > 0) {
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(size),
                                reinterpret_cast<const jbyte *>(data));
    }
    return array;
}

// Throws the ExchangeException that says how the exchange on `fd` failed.
void throw_exchange_failure(JNIEnv *env, const zr::Exchanged &x, int fd,
                            const unsigned char *answer) {
    jclass type = env->FindClass(kExchangeException);
    if (type == nullptr) return;
    // The reason goes over as its ordinal: an app's shrinker keeps this constructor (the
    // library's consumer rules), but nothing that a look-up of the reason by name would need.
    jmethodID make = env->GetMethodID(type, "<init>", "(ILjava/lang/String;[B)V");
    // Another reader of the line may have taken the answer; nobody took it from a reader that
    // was closed on purpose. The message names the holders found; that a look was cut short
    // on a loaded machine is for the fixed entry's log, not for an app's exception.
    zr::LineHolders holders;
    if (zr::failure_of(x) != zr::ExchangeFailure::Closed) holders = zr::find_line_holders(fd);
    holders.cut_after_ms = 0;
    char why[400];
    zr::describe_failed_exchange(x, holders, why, sizeof why);
    const jint reason = static_cast<jint>(zr::failure_of(x));
    jstring message = make ? env->NewStringUTF(why) : nullptr;
    jbyteArray received = message ? new_bytes(env, answer, zr::frame_bytes(x)) : nullptr;
    if (received != nullptr) {
        jobject error = env->NewObject(type, make, reason, message, received);
        if (error != nullptr) env->Throw(static_cast<jthrowable>(error));
        env->DeleteLocalRef(error);
    }
    env->DeleteLocalRef(received);
    env->DeleteLocalRef(message);
    env->DeleteLocalRef(type);
}

}  // namespace

extern "C" JNIEXPORT jlong JNICALL Java_com_zarn_idCardUartDevice_IdCardReader_nativeOpen(
    JNIEnv *env, jclass, jstring devicePath, jboolean exclusive, jint baud, jbyteArray recordPath,
    jlong recordMaxBytes) {
    zr::JavaPath path(env, devicePath);
    if (env->ExceptionCheck()) return 0;
    if (path.refusal() != nullptr) {
        throw_open_failure(env, devicePath, path.holds_nul() ? strerror(ENOENT) : path.refusal());
        return 0;
    }
    // malloc and placement new, not new: the library needs no C++ runtime at load time.
    void *memory = malloc(sizeof(Reader));
    if (memory == nullptr) {
        throw_open_failure(env, devicePath, strerror(ENOMEM));
        return 0;
    }
    Reader *reader = new (memory) Reader();
    zr::HeldLine *line = &reader->line;
    zr::LineOptions options;
    options.baud = baud > 0 ? static_cast<uint32_t>(baud) : 0;
    options.exclusive = exclusive == JNI_TRUE;
    // An empty string converts to no bytes at all; it names no file either.
    const char *name = path.name() ? path.name() : "";
    zr::Opened opened = zr::open_held_line(name, line, options);
    if (!opened.ok()) {
        reader->~Reader();
        free(memory);
        char why[256];
        zr::describe_open_failure(opened, why, sizeof why, name);
        // The Java class refuses a speed that is not offered before this, in the same words;
        // a call made some other way (reflection) is refused here.
        if (opened.step == zr::Opened::SpeedNotKept && zr::offered_speed_code(options.baud) == 0) {
            throw_illegal_argument(env, why);
        } else {
            throw_open_failure(env, devicePath, why);
        }
        return 0;
    }
    // After the line: a line that cannot be had leaves an earlier recording in the file as it is.
    if (recordPath != nullptr && !start_recording(env, reader, recordPath, recordMaxBytes)) {
        free_reader(reader);
        return 0;
    }
    return static_cast<jlong>(reinterpret_cast<intptr_t>(reader));
}

extern "C" JNIEXPORT jbyteArray JNICALL Java_com_zarn_idCardUartDevice_IdCardReader_nativeExchange(
    JNIEnv *env, jclass, jlong handle, jbyteArray command, jint answerTimeoutMillis,
    jobjectArray recordingStopped) {
    Reader *reader = held(handle);
    zr::HeldLine *line = reader != nullptr ? &reader->line : nullptr;
    // The Java class checks these first; the checks keep a call made some other way
    // (reflection) from using no handle.
    if (line == nullptr || command == nullptr || answerTimeoutMillis <= 0) {
        throw_illegal_argument(env, "no open reader or no command");
        return nullptr;
    }
    const jsize given = env->GetArrayLength(command);
    jbyte *cmd = env->GetByteArrayElements(command, nullptr);
    if (cmd == nullptr) return nullptr;  // out of memory: the error is pending
    const unsigned char *frame = reinterpret_cast<unsigned char *>(cmd);
    char refusal[96];
    if (!zr::sam_frame_holds_whole(frame, static_cast<size_t>(given), refusal, sizeof refusal)) {
        env->ReleaseByteArrayElements(command, cmd, JNI_ABORT);
        throw_illegal_argument(env, refusal);
        return nullptr;
    }
    zr::ExchangeWait wait;
    wait.answer_limit_ms = answerTimeoutMillis;
    wait.wake_fd = line->wake_read;
    wait.keep_partial = true;
    wait.own_line = true;
    unsigned char answer[zr::kAnswerCapacity];
    // Exactly the frame's announced length is sent, anything after it is not.
    zr::Exchanged x =
        zr::exchange_sam(line->fd, line->fd, frame, zr::sam_announced_total(frame), answer, wait);
    env->ReleaseByteArrayElements(command, cmd, JNI_ABORT);
    finish_recording(env, reader, recordingStopped);
    if (x.ok()) return new_bytes(env, answer, x.answer.received);
    throw_exchange_failure(env, x, line->fd, answer);
    return nullptr;
}

extern "C" JNIEXPORT void JNICALL
Java_com_zarn_idCardUartDevice_IdCardReader_nativeWake(JNIEnv *, jclass, jlong handle) {
    if (handle != 0) zr::wake_held_line(held(handle)->line);
}

extern "C" JNIEXPORT void JNICALL
Java_com_zarn_idCardUartDevice_IdCardReader_nativeClose(JNIEnv *, jclass, jlong handle) {
    Reader *reader = held(handle);
    if (reader != nullptr) free_reader(reader);
}
