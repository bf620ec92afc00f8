// Java entry for one complete exchange with the security module: open the named port, send
// the command frame, receive the answer, fill the caller's JniReturnData, close the port.
#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <string.h>

#include "frames/exchange.h"
#include "idcarduart.h"
#include "jni/entry_lock.h"
#include "jni/failure_log.h"
#include "jni/java_path.h"
#include "jni/line_turn.h"
#include "serial/line_holders.h"
#include "serial/port_open.h"

namespace {

constexpr jint kCannotOpen = ZR_CANNOT_OPEN;
constexpr jint kExchangeFailed = ZR_EXCHANGE_FAILED;
using zr::kAnswerCapacity;

// The result class and its fields, looked up by the first call that finds them and kept for
// every later one (the global reference keeps the class, and so the field IDs, valid). Looked
// up and set under the port lock; once set, never changed.
struct ResultClass {
    jclass type;
    jfieldID result;
    jfieldID data;
};
ResultClass result_class;

// True when the result class is known; otherwise the VM's error for the missing class or field
// is pending and goes back to Java.
bool know_result_class(JNIEnv *env) {
    if (result_class.type != nullptr) return true;
    jclass type = env->FindClass("com/zarn/idCardUartDevice/JniReturnData");
    if (type == nullptr) return false;
    jfieldID result = env->GetFieldID(type, "result", "I");
    jfieldID data = result ? env->GetFieldID(type, "iDCardData", "Ljava/lang/String;") : nullptr;
    if (data != nullptr) {
        result_class.type = static_cast<jclass>(env->NewGlobalRef(type));
        result_class.result = result;
        result_class.data = data;
    }
    env->DeleteLocalRef(type);
    return result_class.type != nullptr;
}

// Opens the named port and makes it `reader` and the current port, the line of the fixed
// exchange that opened last, with its settings record in serial_opt: the descriptor, or
// ZR_OPEN_FAILED. A path that names no file (a NUL inside, a character GB2312 lacks) is not
// opened at all. The line is opened and configured through a record of the call's own; only
// the three names are set under the port lock. `own` counts the descriptor as the library's.
int open_reader(const zr::JavaPath &path, zr::OwnLineDescriptor &own) {
    zr::Opened opened{zr::Opened::Open, ZR_OPEN_FAILED, EINVAL};
    struct zr_termios record;
    if (path.refusal() != nullptr) {
        own.failed();
        errno = EINVAL;
        zr::print_failure("open serial");
        zr::log_failure("open %s: %s", path.shown(), path.refusal());
    } else {
        // Non-blocking: the line is the entry's own, its exchange uses it as it is.
        opened = zr::open_line(path.name(), O_NONBLOCK, record);
        if (opened.ok()) {
            own.opened(opened.fd);
        } else {
            own.failed();
            char why[256];
            // A line another opener holds exclusively (an app's IdCardReader) says who holds it.
            zr::describe_open_failure(opened, why, sizeof why, path.name());
            zr::log_failure("open %s: %s", path.shown(), why);
        }
    }
    const int fd = opened.ok() ? opened.fd : ZR_OPEN_FAILED;
    zr::EntryLock lock(zr::port_mutex);
    reader = fd;
    if (opened.ok()) {
        zr::port_fd = fd;
        serial_opt = record;
    }
    return fd;
}

// A failed exchange's log line, written once the line's turn is let go: the look for other
// holders of the line that goes into it may take its whole budget, and neither the call's limit
// nor the next caller on the line waits for it.
struct FailedExchange {
    bool pending = false;
    zr::Exchanged x;
    zr::LineIdentity line;  // taken while the line was open

    void log(const char *device) const {
        if (!pending) return;
        zr::LineHolders h = zr::find_line_holders(line);
        ++h.own;  // the exchange's own descriptor, closed before the look
        char why[400];
        zr::describe_failed_exchange(x, h, why, sizeof why);
        zr::log_failure("exchange on %s: %s", device, why);
    }
};

// Sends the command on the port and receives the answer into `answer` from `fd`: the
// exchange's status. The command must hold the whole frame its length field announces, or it
// is not sent. Its elements are released unchanged; a failed copy of them leaves its error
// pending. A failed transfer is left in `failed` for its log line.
int exchange_command(JNIEnv *env, int fd, jbyteArray command, unsigned char *answer,
                     const char *device, FailedExchange *failed) {
    if (command == nullptr) {
        zr::log_failure("exchange on %s: no command", device);
        return kExchangeFailed;
    }
    jbyte *cmd = env->GetByteArrayElements(command, nullptr);
    if (cmd == nullptr) {
        zr::log_failure("exchange on %s: the command's bytes cannot be read", device);
        return kExchangeFailed;
    }
    const unsigned char *frame = reinterpret_cast<const unsigned char *>(cmd);
    const size_t given = static_cast<size_t>(env->GetArrayLength(command));
    int status = kExchangeFailed;
    char refusal[80];
    if (!zr::sam_frame_holds_whole(frame, given, refusal, sizeof refusal)) {
        zr::log_failure("exchange on %s: %s", device, refusal);
    } else {
        zr::ExchangeWait wait;
        wait.own_line = true;
        zr::Exchanged x =
            zr::exchange_sam(fd, fd, frame, zr::sam_announced_total(frame), answer, wait);
        if (x.ok()) {
            status = static_cast<int>(x.answer.received);
        } else {
            failed->x = x;
            failed->line = zr::identify_line(fd);
            failed->pending = true;
        }
    }
    env->ReleaseByteArrayElements(command, cmd, JNI_ABORT);
    return status;
}

// Stores the outcome in the result object: the status always, the answer's hex text only when
// an answer came. Nothing is stored while a Java error is pending.
void fill_result(JNIEnv *env, jobject ret, int status, const unsigned char *answer) {
    if (env->ExceptionCheck()) return;
    env->SetIntField(ret, result_class.result, status);
    if (status <= 0) return;
    char hex[2 * kAnswerCapacity + 1];
    hextostr(hex, status, answer);
    jstring text = env->NewStringUTF(hex);
    if (text == nullptr) return;  // out of memory: the error stays pending for Java
    env->SetObjectField(ret, result_class.data, text);
    env->DeleteLocalRef(text);
}

// What the call is refused for before anything is opened; 0 when it may go on. Under the port
// lock, which guards the result class.
jint refusal_before_open(JNIEnv *env, jobject ret, const zr::JavaPath &path) {
    if (env->ExceptionCheck()) {
        zr::log_failure("open %s: the path cannot be converted to GB2312", path.shown());
        return kCannotOpen;
    }
    if (!know_result_class(env)) {
        zr::log_failure("exchange on %s: the class JniReturnData or its fields cannot be found",
                        path.shown());
        return kExchangeFailed;
    }
    if (ret == nullptr || !env->IsInstanceOf(ret, result_class.type)) {
        zr::log_failure(
            "exchange on %s: %s", path.shown(),
            ret == nullptr ? "no result object" : "the result object is no JniReturnData");
        return kExchangeFailed;
    }
    return 0;
}

// The exchange on the line's own descriptor, in the line's turn: exchanges on other lines run
// meanwhile, and take the port lock only to make their line the current port.
jint exchange_in_turn(JNIEnv *env, jobject ret, const zr::JavaPath &path, jbyteArray command,
                      FailedExchange *failed) {
    zr::LineTurn turn(path.name());
    zr::OwnLineDescriptor own;
    const int fd = open_reader(path, own);
    if (fd < 0) return kCannotOpen;
    turn.opened(fd);
    unsigned char answer[kAnswerCapacity];
    int status = exchange_command(env, fd, command, answer, path.shown(), failed);
    fill_result(env, ret, status, answer);
    turn.closed();
    zr_close(fd);
    return status;
}

jint exchange(JNIEnv *env, jobject ret, jstring device_path, jbyteArray command) {
    // Every failure logs exactly one line, also those found before the port is opened.
    zr::JavaPath path(env, device_path);
    FailedExchange failed;
    jint status;
    {
        zr::EntryLock lock(zr::port_mutex);
        status = refusal_before_open(env, ret, path);
    }
    if (status == 0) status = exchange_in_turn(env, ret, path, command, &failed);
    failed.log(path.shown());
    return status;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL
Java_com_zarn_idCardUartDevice_publicSecurityIDCardLib_idSamDataExchange(JNIEnv *env, jclass,
                                                                         jobject ret,
                                                                         jstring devicePath,
                                                                         jbyteArray command) {
    return exchange(env, ret, devicePath, command);
}
