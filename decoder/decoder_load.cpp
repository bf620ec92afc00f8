// Loading and running a decoder library, for the Java decoder entry and the idcard tool.
#include "decoder/decoder_load.h"

#include <android/log.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
void *filehandle;
int (*unpack)(char *, char *, int);
char *errorInfo;
}

namespace {

constexpr int kPriority = ANDROID_LOG_DEBUG;
constexpr char kTag[] = "clog";
constexpr char kUnpackSymbol[] = "_Z6unpackPcS_i";  // unpack(char*, char*, int)
constexpr int kUnpackArgument = 150;
constexpr int kUnpackSucceeded = 1;

// The decoder's state: the exported globals, the working blocks and the message copy.
pthread_mutex_t decoder_mutex = PTHREAD_MUTEX_INITIALIZER;

// Working blocks; the decoder lock makes them single-user.
char input_block[zr::kDecoderInputSize];
char output_block[zr::kDecoderOutputSize];

// Reasons of our own for paths the loader is never given.
constexpr char kNulInPath[] = "the path contains a NUL character";
constexpr char kNotRegularFile[] = "not a regular file";

// Why the path must not reach the loader, or null when it may. A path with '/' must name a
// regular file: the loader would open anything else too, and block in open() on a FIFO until a
// writer comes, holding its own lock (which every thread start in a VM needs) and this one's.
// A bare name goes to the loader's own search. An empty path would make the loader hand back
// the program itself, and the lookup would then search every library already loaded.
const char *refusal(const char *name, bool holds_nul) {
    if (holds_nul) return kNulInPath;
    if (name == nullptr || name[0] == '\0') return strerror(ENOENT);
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

// The loader frees its message at its next failure on the thread (the Java VM uses the loader
// all the time), so the exported message is a copy that stays valid until the next call.
char error_text[1024];

char *keep_loader_message(const char *message) {
    if (message == nullptr) return nullptr;
    snprintf(error_text, sizeof error_text, "%s", message);
    return error_text;
}

}  // namespace

namespace zr {

DecoderCall::DecoderCall() {
    pthread_mutex_lock(&decoder_mutex);
    memset(input_block, 0, sizeof input_block);
}

DecoderCall::~DecoderCall() { pthread_mutex_unlock(&decoder_mutex); }

char *DecoderCall::input() { return input_block; }

const char *DecoderCall::output() const { return output_block; }

bool DecoderCall::load(const char *path, bool holds_nul) {
    const char *reason = refusal(path, holds_nul);
    void *handle = reason == nullptr ? dlopen(path, RTLD_LAZY) : nullptr;
    filehandle = handle;
    if (handle == nullptr) {
        if (reason == nullptr) reason = load_failure_reason(path, dlerror());
        __android_log_print(kPriority, kTag, "Open file fail:%s\n", reason);
        snprintf(failure_text_, sizeof failure_text_, "%s", reason);
        failure_ = failure_text_;
        return false;
    }
    errorInfo = keep_loader_message(dlerror());
    unpack = reinterpret_cast<int (*)(char *, char *, int)>(dlsym(handle, kUnpackSymbol));
    errorInfo = keep_loader_message(dlerror());
    if (unpack != nullptr) return true;
    __android_log_print(kPriority, kTag, "Open function fail");
    __android_log_print(kPriority, kTag, "Error Info=%s\n", errorInfo ? errorInfo : "");
    snprintf(failure_text_, sizeof failure_text_, "it has no unpack(char*, char*, int): %s",
             errorInfo != nullptr ? errorInfo : "not found");
    failure_ = failure_text_;
    return false;
}

bool DecoderCall::run() {
    memset(output_block, 0, sizeof output_block);
    result_ = unpack(input_block, output_block, kUnpackArgument);
    if (result_ == kUnpackSucceeded) return true;
    __android_log_print(kPriority, kTag, "Unpack Fail");
    snprintf(failure_text_, sizeof failure_text_, "unpack returned %d, not %d", result_,
             kUnpackSucceeded);
    failure_ = failure_text_;
    return false;
}

}  // namespace zr
