// Native side of idcardtest.support.TestNative: what the Java tests need from the operating
// system and from the Android log that plain Java cannot give them (raw byte file names,
// terminal settings, per-thread capabilities, the log lines the library writes).
#include <android/log.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <linux/capability.h>
#include <malloc.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "frames/exchange_failure.h"
#include "idcarduart.h"
#include "idcarduart_jni.h"
#include "tests/descriptor_hoard.h"

namespace {

// ---- Log capture ------------------------------------------------------------------------

struct LogLine {
    int priority;
    std::string tag;
    std::string message;
};

std::mutex log_mutex;
std::vector<LogLine> log_lines;

void capture_logger(const struct __android_logger_data *data, const char *message) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_lines.push_back({data->priority, data->tag ? data->tag : "", message ? message : ""});
}

// ---- Small JNI helpers ------------------------------------------------------------------

// The bytes of a Java byte array plus a terminating zero: a file name exactly as given.
std::string bytes_of(JNIEnv *env, jbyteArray array) {
    jsize len = env->GetArrayLength(array);
    std::string out(static_cast<size_t>(len), '\0');
    env->GetByteArrayRegion(array, 0, len, reinterpret_cast<jbyte *>(&out[0]));
    return out;
}

std::string utf_of(JNIEnv *env, jstring text) {
    const char *chars = env->GetStringUTFChars(text, nullptr);
    if (chars == nullptr) return std::string();
    std::string out(chars);
    env->ReleaseStringUTFChars(text, chars);
    return out;
}

jstring new_string(JNIEnv *env, const char *text) {
    return text == nullptr ? nullptr : env->NewStringUTF(text);
}

// A Java string of UTF-8 text, which NewStringUTF takes only as the JVM's own variant of it
// (characters beyond U+FFFF differ).
jstring utf8_string(JNIEnv *env, const std::string &text) {
    jclass string_class = env->FindClass("java/lang/String");
    jmethodID make = string_class == nullptr
                         ? nullptr
                         : env->GetMethodID(string_class, "<init>", "([BLjava/lang/String;)V");
    jstring charset = make == nullptr ? nullptr : env->NewStringUTF("UTF-8");
    jbyteArray bytes =
        charset == nullptr ? nullptr : env->NewByteArray(static_cast<jsize>(text.size()));
    jstring made = nullptr;
    if (bytes != nullptr) {
        env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(text.size()),
                                reinterpret_cast<const jbyte *>(text.data()));
        made = static_cast<jstring>(env->NewObject(string_class, make, bytes, charset));
    }
    env->DeleteLocalRef(bytes);
    env->DeleteLocalRef(charset);
    env->DeleteLocalRef(string_class);
    return made;
}

// ---- Capabilities of the calling thread -------------------------------------------------

bool get_caps(__user_cap_data_struct data[2]) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool set_caps(__user_cap_data_struct data[2]) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};  // 0: this thread only
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_idcardtest_support_TestNative_captureLog(JNIEnv *, jclass) {
    // The host build of liblog drops DEBUG lines unless the minimum priority says otherwise.
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(capture_logger);
}

JNIEXPORT void JNICALL Java_idcardtest_support_TestNative_useStderrLogger(JNIEnv *, jclass) {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(__android_log_stderr_logger);
}

// Each line as "priority TAB tag TAB message"; the capture is emptied.
JNIEXPORT jobjectArray JNICALL Java_idcardtest_support_TestNative_takeLog(JNIEnv *env, jclass) {
    std::vector<LogLine> lines;
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        lines.swap(log_lines);
    }
    jclass string_class = env->FindClass("java/lang/String");
    if (string_class == nullptr) return nullptr;
    jobjectArray out = env->NewObjectArray(static_cast<jsize>(lines.size()), string_class, nullptr);
    env->DeleteLocalRef(string_class);
    if (out == nullptr) return nullptr;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string text =
            std::to_string(lines[i].priority) + "\t" + lines[i].tag + "\t" + lines[i].message;
        jstring s = utf8_string(env, text);
        if (s == nullptr) return nullptr;
        env->SetObjectArrayElement(out, static_cast<jsize>(i), s);
        env->DeleteLocalRef(s);
    }
    return out;
}

// Runs action.run() with descriptor 2 sent to a temporary file; returns what was written there
// and copies it to the real standard error as well, so nothing the JVM said is hidden.
JNIEXPORT jstring JNICALL Java_idcardtest_support_TestNative_stderrDuring(JNIEnv *env, jclass,
                                                                          jobject action) {
    jclass runnable = env->GetObjectClass(action);
    jmethodID run = env->GetMethodID(runnable, "run", "()V");
    env->DeleteLocalRef(runnable);
    if (run == nullptr) return nullptr;
    char name[] = "/tmp/idcard-stderr-XXXXXX";
    int file = mkstemp(name);
    if (file < 0) return nullptr;
    unlink(name);
    fflush(stderr);
    int saved = dup(2);
    dup2(file, 2);
    env->CallVoidMethod(action, run);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[4096];
    ssize_t n;
    lseek(file, 0, SEEK_SET);
    while ((n = read(file, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(file);
    (void)!write(2, text.data(), text.size());
    if (env->ExceptionCheck()) return nullptr;  // the action's exception goes back to Java
    return env->NewStringUTF(text.c_str());
}

// ---- Files by raw bytes -----------------------------------------------------------------

JNIEXPORT jint JNICALL Java_idcardtest_support_TestNative_symlinkBytes(JNIEnv *env, jclass,
                                                                       jbyteArray target,
                                                                       jbyteArray link) {
    return symlink(bytes_of(env, target).c_str(), bytes_of(env, link).c_str()) == 0 ? 0 : errno;
}

JNIEXPORT jint JNICALL Java_idcardtest_support_TestNative_unlinkBytes(JNIEnv *env, jclass,
                                                                      jbyteArray path) {
    return unlink(bytes_of(env, path).c_str()) == 0 ? 0 : errno;
}

JNIEXPORT jint JNICALL Java_idcardtest_support_TestNative_makeFifo(JNIEnv *env, jclass,
                                                                   jstring path) {
    return mkfifo(utf_of(env, path).c_str(), 0600) == 0 ? 0 : errno;
}

JNIEXPORT jboolean JNICALL Java_idcardtest_support_TestNative_existsBytes(JNIEnv *env, jclass,
                                                                          jbyteArray path) {
    struct stat st;
    return lstat(bytes_of(env, path).c_str(), &st) == 0;
}

// ---- Descriptors and terminals ----------------------------------------------------------

// Opens a terminal the way a test inspects it: never as controlling terminal, non-blocking.
JNIEXPORT jint JNICALL Java_idcardtest_support_TestNative_openTerminal(JNIEnv *env, jclass,
                                                                       jstring path) {
    int fd = open(utf_of(env, path).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

// The master of a new pseudo-terminal, non-blocking; its slave is not opened here, so the line
// hangs up when the library's last descriptor of it closes. The descriptor or -errno.
JNIEXPORT jint JNICALL Java_idcardtest_support_TestNative_openPtyMaster(JNIEnv *, jclass) {
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
        int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

JNIEXPORT jstring JNICALL Java_idcardtest_support_TestNative_ptySlavePath(JNIEnv *env, jclass,
                                                                          jint master) {
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) return nullptr;
    return new_string(env, name);
}

// write(2) of the whole array: the count written or -errno.
JNIEXPORT jint JNICALL Java_idcardtest_support_TestNative_writeBytes(JNIEnv *env, jclass, jint fd,
                                                                     jbyteArray data) {
    std::string bytes = bytes_of(env, data);
    ssize_t n = write(fd, bytes.data(), bytes.size());
    return n >= 0 ? jint(n) : -errno;
}

JNIEXPORT jint JNICALL Java_idcardtest_support_TestNative_close(JNIEnv *, jclass, jint fd) {
    return close(fd) == 0 ? 0 : errno;
}

// A copy of fd numbered `lowest` or above: closed again, such a number stays unused, because
// the process hands out the lowest free numbers.
JNIEXPORT jint JNICALL Java_idcardtest_support_TestNative_duplicateAbove(JNIEnv *, jclass, jint fd,
                                                                         jint lowest) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    return copy >= 0 ? copy : -errno;
}

JNIEXPORT jint JNICALL Java_idcardtest_support_TestNative_statusFlags(JNIEnv *, jclass, jint fd) {
    return fcntl(fd, F_GETFL);
}

// Device number of a path (st_rdev), or -1: tells which terminal a device node really is.
JNIEXPORT jlong JNICALL Java_idcardtest_support_TestNative_deviceNumber(JNIEnv *env, jclass,
                                                                        jstring path) {
    struct stat st;
    if (stat(utf_of(env, path).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
    return static_cast<jlong>(st.st_rdev);
}

JNIEXPORT jlong JNICALL Java_idcardtest_support_TestNative_holdDescriptors(JNIEnv *, jclass,
                                                                           jint total) {
    auto *hoard = new zrtest::DescriptorHoard(static_cast<size_t>(total));
    if (hoard->ok()) return reinterpret_cast<jlong>(hoard);
    delete hoard;
    return 0;
}

JNIEXPORT void JNICALL Java_idcardtest_support_TestNative_endHoard(JNIEnv *, jclass, jlong hoard) {
    delete reinterpret_cast<zrtest::DescriptorHoard *>(hoard);
}

// {c_iflag, c_oflag, c_cflag, c_lflag, VMIN, VTIME, input speed, output speed}, or null.
JNIEXPORT jintArray JNICALL Java_idcardtest_support_TestNative_terminalSettings(JNIEnv *env, jclass,
                                                                                jint fd) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return nullptr;
    jint values[8] = {static_cast<jint>(t.c_iflag),
                      static_cast<jint>(t.c_oflag),
                      static_cast<jint>(t.c_cflag),
                      static_cast<jint>(t.c_lflag),
                      t.c_cc[VMIN],
                      t.c_cc[VTIME],
                      static_cast<jint>(cfgetispeed(&t)),
                      static_cast<jint>(cfgetospeed(&t))};
    jintArray out = env->NewIntArray(8);
    if (out != nullptr) env->SetIntArrayRegion(out, 0, 8, values);
    return out;
}

// Applies the four mode words and VMIN/VTIME at once; 0 or errno.
JNIEXPORT jint JNICALL Java_idcardtest_support_TestNative_setTerminalSettings(
    JNIEnv *, jclass, jint fd, jint iflag, jint oflag, jint cflag, jint lflag, jint vmin,
    jint vtime) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return errno;
    t.c_iflag = static_cast<tcflag_t>(iflag);
    t.c_oflag = static_cast<tcflag_t>(oflag);
    t.c_cflag = static_cast<tcflag_t>(cflag);
    t.c_lflag = static_cast<tcflag_t>(lflag);
    t.c_cc[VMIN] = static_cast<cc_t>(vmin);
    t.c_cc[VTIME] = static_cast<cc_t>(vtime);
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : errno;
}

// Reads until `count` bytes came or `timeout_ms` passed (one deadline for the whole call).
JNIEXPORT jbyteArray JNICALL Java_idcardtest_support_TestNative_readBytes(JNIEnv *env, jclass,
                                                                          jint fd, jint count,
                                                                          jint timeout_ms) {
    std::vector<char> got;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (static_cast<jint>(got.size()) < count) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= timeout_ms) break;
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(timeout_ms - elapsed));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        size_t want = std::min(sizeof buf, static_cast<size_t>(count) - got.size());
        ssize_t n = read(fd, buf, want);
        if (n > 0) {
            got.insert(got.end(), buf, buf + n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    jbyteArray out = env->NewByteArray(static_cast<jsize>(got.size()));
    if (out != nullptr) {
        env->SetByteArrayRegion(out, 0, static_cast<jsize>(got.size()),
                                reinterpret_cast<const jbyte *>(got.data()));
    }
    return out;
}

// ---- Process facts ----------------------------------------------------------------------

JNIEXPORT jint JNICALL Java_idcardtest_support_TestNative_effectiveUid(JNIEnv *, jclass) {
    return static_cast<jint>(geteuid());
}

JNIEXPORT jstring JNICALL Java_idcardtest_support_TestNative_strerror(JNIEnv *env, jclass,
                                                                      jint code) {
    return new_string(env, strerror(code));
}

// Bytes of the C heap in use (small blocks and mapped ones).
JNIEXPORT jlong JNICALL Java_idcardtest_support_TestNative_mallocInUse(JNIEnv *, jclass) {
    struct mallinfo2 info = mallinfo2();
    return static_cast<jlong>(info.uordblks + info.hblkhd);
}

// Takes the file-permission override away from this thread only (root reads any file
// otherwise); false when it cannot. restoreCapabilities() gives it back.
JNIEXPORT jboolean JNICALL Java_idcardtest_support_TestNative_dropFileAccessOverride(JNIEnv *,
                                                                                     jclass) {
    __user_cap_data_struct data[2];
    if (!get_caps(data)) return false;
    const unsigned drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~drop;
    return set_caps(data);
}

JNIEXPORT jboolean JNICALL Java_idcardtest_support_TestNative_restoreCapabilities(JNIEnv *,
                                                                                  jclass) {
    __user_cap_data_struct data[2];
    if (!get_caps(data)) return false;
    data[0].effective = data[0].permitted;
    data[1].effective = data[1].permitted;
    return set_caps(data);
}

// open(path, O_RDONLY): 0 when it opens, else errno.
JNIEXPORT jint JNICALL Java_idcardtest_support_TestNative_openError(JNIEnv *env, jclass,
                                                                    jstring path) {
    int fd = open(utf_of(env, path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

// ---- The dynamic loader's own words -----------------------------------------------------

// What the loader says about loading `path`, or null when it loads.
JNIEXPORT jstring JNICALL Java_idcardtest_support_TestNative_loadError(JNIEnv *env, jclass,
                                                                       jstring path) {
    dlerror();
    void *handle = dlopen(utf_of(env, path).c_str(), RTLD_LAZY);
    if (handle != nullptr) {
        dlclose(handle);
        return nullptr;
    }
    return new_string(env, dlerror());
}

// What the loader says about looking `symbol` up in `path`, or null when it is there.
JNIEXPORT jstring JNICALL Java_idcardtest_support_TestNative_lookupError(JNIEnv *env, jclass,
                                                                         jstring path,
                                                                         jstring symbol) {
    void *handle = dlopen(utf_of(env, path).c_str(), RTLD_LAZY);
    if (handle == nullptr) return new_string(env, dlerror());
    dlerror();
    void *address = dlsym(handle, utf_of(env, symbol).c_str());
    const char *message = address == nullptr ? dlerror() : nullptr;
    jstring out = new_string(env, message);
    dlclose(handle);
    return out;
}

// ---- The library's string conversion ---------------------------------------------------

// What Jstring2CStr makes of text: its bytes without the terminator, or null.
JNIEXPORT jbyteArray JNICALL Java_idcardtest_support_TestNative_jstring2CStr(JNIEnv *env, jclass,
                                                                             jstring text) {
    char *bytes = Jstring2CStr(env, text);
    if (bytes == nullptr) return nullptr;
    const jsize len = static_cast<jsize>(strlen(bytes));
    jbyteArray out = env->NewByteArray(len);
    if (out != nullptr)
        env->SetByteArrayRegion(out, 0, len, reinterpret_cast<const jbyte *>(bytes));
    free(bytes);
    return out;
}

// ---- The library's decoder globals ------------------------------------------------------

// {filehandle, unpack, errorInfo} as addresses (0 for null).
JNIEXPORT jlongArray JNICALL Java_idcardtest_support_TestNative_decoderGlobals(JNIEnv *env,
                                                                               jclass) {
    jlong values[3] = {static_cast<jlong>(reinterpret_cast<intptr_t>(filehandle)),
                       static_cast<jlong>(reinterpret_cast<intptr_t>(unpack)),
                       static_cast<jlong>(reinterpret_cast<intptr_t>(errorInfo))};
    jlongArray out = env->NewLongArray(3);
    if (out != nullptr) env->SetLongArrayRegion(out, 0, 3, values);
    return out;
}

// The bytes errorInfo points to (at most 1024, in case it points nowhere useful), or null.
JNIEXPORT jbyteArray JNICALL Java_idcardtest_support_TestNative_errorInfo(JNIEnv *env, jclass) {
    const char *text = errorInfo;
    if (text == nullptr) return nullptr;
    jsize len = static_cast<jsize>(strnlen(text, 1024));
    jbyteArray out = env->NewByteArray(len);
    if (out != nullptr) env->SetByteArrayRegion(out, 0, len, reinterpret_cast<const jbyte *>(text));
    return out;
}

// ---- The library's own tables -----------------------------------------------------------

// The names of the exchange failures, in the order of their numbers: the reader's native entry
// hands a failure over as that number, which ExchangeException takes as a Reason's ordinal.
JNIEXPORT jobjectArray JNICALL Java_idcardtest_support_TestNative_exchangeFailureNames(JNIEnv *env,
                                                                                       jclass) {
    jclass string_class = env->FindClass("java/lang/String");
    if (string_class == nullptr) return nullptr;
    jobjectArray out =
        env->NewObjectArray(static_cast<jsize>(zr::kExchangeFailures), string_class, nullptr);
    for (size_t i = 0; out != nullptr && i < zr::kExchangeFailures; ++i) {
        jstring name = env->NewStringUTF(zr::kFailureNames[i].reason);
        if (name == nullptr) return nullptr;
        env->SetObjectArrayElement(out, static_cast<jsize>(i), name);
        env->DeleteLocalRef(name);
    }
    return out;
}

// ---- Check of the JNI checker -----------------------------------------------------------

// Calls into Java and then makes a further JNI call without asking whether an exception is
// pending: -Xcheck:jni reports this, which proves the test runner notices such reports.
JNIEXPORT void JNICALL Java_idcardtest_support_TestNative_skipExceptionCheck(JNIEnv *env,
                                                                             jclass self) {
    jmethodID id = env->GetStaticMethodID(self, "effectiveUid", "()I");
    env->CallStaticIntMethod(self, id);
    jclass again = env->FindClass("java/lang/String");
    env->DeleteLocalRef(again);
}

}  // extern "C"
