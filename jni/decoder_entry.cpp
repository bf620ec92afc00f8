// Java entry that has a packed block unpacked by a decoder library loaded at run time.
#include <android/log.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "entry_lock.h"
#include "idcarduart.h"
#include "java_path.h"

extern "C" {
void *filehandle;
int (*unpack)(char *, char *, int);
char *errorInfo;
}

namespace {

constexpr int kPriority = ANDROID_LOG_DEBUG;
constexpr char kTag[] = "clog";
constexpr char kUnpackSymbol[] = "_Z6unpackPcS_i";  // unpack(char*, char*, int)
constexpr jsize kInputSize = 1025;
constexpr jsize kOutputSize = 40000;
constexpr int kUnpackArgument = 150;
constexpr int kUnpackSucceeded = 1;

// The decoder's state: the exported globals, the working blocks and the message copy. The port
// has a lock of its own, so a decoder call never waits for an exchange.
pthread_mutex_t decoder_mutex = PTHREAD_MUTEX_INITIALIZER;

// Working blocks; the decoder lock makes them single-user.
char input_block[kInputSize];
char output_block[kOutputSize];

// Reasons of our own for paths the loader is never given.
constexpr char kNulInPath[] = "the path contains a NUL character";
constexpr char kNotRegularFile[] = "not a regular file";

// Why the path must not reach the loader, or null when it may. A path with '/' must name a
// regular file: the loader would open anything else too, and block in open() on a FIFO until a
// writer comes, holding its own lock (which every thread start in a VM needs) and this entry's.
// A bare name goes to the loader's own search. An empty path would make the loader hand back
// the program itself, and the lookup would then search every library already loaded.
const char *refusal(const zr::JavaPath &path) {
    if (path.holds_nul()) return kNulInPath;
    const char *name = path.name();
    if (name == nullptr) return strerror(ENOENT);
    if (strchr(name, '/') == nullptr) return nullptr;
    struct stat st;
    if (stat(name, &st) != 0) return strerror(errno);
    return S_ISREG(st.st_mode) ? nullptr : kNotRegularFile;
}

// The loader does not promise to set errno, so the reason logged for a failed load is worked
// out here: a file that cannot be opened gives the system's reason for that, a file that
// opens but does not load gives the loader's own message. The open never waits (the file may
// have been replaced since it was checked).
const char *load_failure_reason(const char *path, const char *loader_message) {
    if (strchr(path, '/') != nullptr) {
        int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return strerror(errno);
        close(fd);
    }
    return loader_message != nullptr ? loader_message : strerror(ENOENT);
}

void *load(const zr::JavaPath &path) {
    const char *reason = refusal(path);
    void *handle = reason == nullptr ? dlopen(path.name(), RTLD_LAZY) : nullptr;
    filehandle = handle;
    if (handle == nullptr) {
        if (reason == nullptr) reason = load_failure_reason(path.name(), dlerror());
        __android_log_print(kPriority, kTag, "Open file fail:%s\n", reason);
    }
    return handle;
}

// The loader frees its message at its next failure on the thread (the Java VM uses the loader
// all the time), so the exported message is a copy that stays valid until the next call.
char error_text[1024];

char *keep_loader_message(const char *message) {
    if (message == nullptr) return nullptr;
    snprintf(error_text, sizeof error_text, "%s", message);
    return error_text;
}

bool find_unpack(void *handle) {
    errorInfo = keep_loader_message(dlerror());
    unpack = reinterpret_cast<int (*)(char *, char *, int)>(dlsym(handle, kUnpackSymbol));
    errorInfo = keep_loader_message(dlerror());
    if (unpack != nullptr) return true;
    __android_log_print(kPriority, kTag, "Open function fail");
    __android_log_print(kPriority, kTag, "Error Info=%s\n", errorInfo ? errorInfo : "");
    return false;
}

// Copies as much of the packed array as there is, up to the input block's size; the rest of
// the block is zero.
bool fill_input(JNIEnv *env, jbyteArray packed) {
    jsize len = env->GetArrayLength(packed);
    jsize take = len < kInputSize ? len : kInputSize;
    memset(input_block, 0, sizeof input_block);
    env->GetByteArrayRegion(packed, 0, take, reinterpret_cast<jbyte *>(input_block));
    return !env->ExceptionCheck();
}

jbyteArray unpack_block(JNIEnv *env, jbyteArray packed, jstring library_path) {
    if (packed == nullptr || library_path == nullptr) return nullptr;
    zr::JavaPath path(env, library_path);
    if (env->ExceptionCheck()) return nullptr;
    void *handle = load(path);
    if (handle == nullptr || !find_unpack(handle)) return nullptr;
    if (!fill_input(env, packed)) return nullptr;

    memset(output_block, 0, sizeof output_block);  // bytes the decoder leaves alone read as 0
    if (unpack(input_block, output_block, kUnpackArgument) != kUnpackSucceeded) {
        __android_log_print(kPriority, kTag, "Unpack Fail");
        return nullptr;
    }
    jbyteArray result = env->NewByteArray(kOutputSize);
    if (result == nullptr) return nullptr;  // out of memory: the error stays pending for Java
    env->SetByteArrayRegion(result, 0, kOutputSize, reinterpret_cast<jbyte *>(output_block));
    return result;
}

}  // namespace

extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_zarn_idCardUartDevice_publicSecurityIDCardLib_ZarnIdUnpack(JNIEnv *env, jclass,
                                                                    jbyteArray packed,
                                                                    jstring libraryPath) {
    zr::EntryLock lock(decoder_mutex);
    return unpack_block(env, packed, libraryPath);
}
