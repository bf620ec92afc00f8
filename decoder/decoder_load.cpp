// Loading and running a decoder library, for the Java decoder entry and the idcard tool.
#include "decoder/decoder_load.h"

#include <android/log.h>
#include <dlfcn.h>
#include <elf.h>
#if defined(__ANDROID__)
#include <android/dlext.h>
#endif
#include <errno.h>
#include <fcntl.h>
#include <link.h>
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
constexpr char kPlainUnpackSymbol[] = "unpack";     // the same, built with extern "C"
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

// Why the path names no file the loader may be given, or null when it may. A bare name goes
// to the loader's own search. An empty path would make the loader hand back the program
// itself, and the lookup would then search every library already loaded.
const char *refusal(const char *name, bool holds_nul) {
    if (holds_nul) return kNulInPath;
    if (name == nullptr || name[0] == '\0') return strerror(ENOENT);
    return nullptr;
}

// The name the loader knows a library by when it was handed a descriptor ("" otherwise); its
// messages (a failed load, a missing function) are given with the caller's path instead.
char loaded_as[32];

// A copy of the loader's message with `loaded_as` put back to `path`, so that it reads as a
// load of that path would; null for none. The loader frees its message at its next failure on
// the thread (the Java VM uses the loader all the time), so the copy is what is kept.
char message_text[1200];

char *loader_message(const char *message, const char *path) {
    if (message == nullptr) return nullptr;
    const char *at = loaded_as[0] != '\0' ? strstr(message, loaded_as) : nullptr;
    const size_t len = strlen(loaded_as);
    if (at == nullptr || (at[len] >= '0' && at[len] <= '9')) {
        snprintf(message_text, sizeof message_text, "%s", message);
    } else {
        snprintf(message_text, sizeof message_text, "%.*s%s%s", static_cast<int>(at - message),
                 message, path, at + len);
    }
    return message_text;
}

#if !(defined(__ANDROID__) && __ANDROID_API__ >= 21)
// Libraries loaded as /proc/self/fd/N, by the identity of their file. The loader takes a name
// it has been given before for the library it then loaded, and N is another file's descriptor
// by the next call: a file loaded before is not handed over again (its handle stands, as the
// loader would return it), and a new one gets a number no earlier load was named by.
struct FdLoaded {
    dev_t dev;
    ino_t ino;
    int number;
    void *handle;
};
constexpr size_t kFdLoadedCapacity = 1024;
FdLoaded fd_loaded[kFdLoadedCapacity];
size_t fd_loaded_count = 0;

bool number_taken(int number) {
    for (size_t i = 0; i < fd_loaded_count; ++i) {
        if (fd_loaded[i].number == number) return true;
    }
    return false;
}

void *load_descriptor(int fd, const struct stat &st) {
    for (size_t i = 0; i < fd_loaded_count; ++i) {
        if (fd_loaded[i].dev == st.st_dev && fd_loaded[i].ino == st.st_ino) {
            snprintf(loaded_as, sizeof loaded_as, "/proc/self/fd/%d", fd_loaded[i].number);
            return fd_loaded[i].handle;
        }
    }
    if (fd_loaded_count == kFdLoadedCapacity) {
        errno = EMFILE;
        return nullptr;
    }
    int named = fd;
    while (named >= 0 && number_taken(named)) {
        const int next = fcntl(fd, F_DUPFD_CLOEXEC, named + 1);
        if (named != fd) close(named);
        named = next;
    }
    if (named < 0) return nullptr;
    snprintf(loaded_as, sizeof loaded_as, "/proc/self/fd/%d", named);
    void *handle = dlopen(loaded_as, RTLD_LAZY);
    if (named != fd) close(named);
    if (handle != nullptr)
        fd_loaded[fd_loaded_count++] = FdLoaded{st.st_dev, st.st_ino, named, handle};
    return handle;
}
#endif

// Loads the file `path` names, opened once: the descriptor is checked and that very file is
// loaded, so a path swapped between the check and the load cannot reach the loader. It must be
// a regular file: the loader would open anything else too, and block in open() on a FIFO
// until a writer comes, holding its own lock (which every thread start in a VM needs) and this
// one's. The open never waits (O_NONBLOCK). On failure *reason says why: the system's reason
// when the file cannot be opened, the loader's message when it opens but does not load.
void *load_file(const char *path, const char **reason) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *reason = strerror(errno);
        return nullptr;
    }
    struct stat st;
    void *handle = nullptr;
    if (fstat(fd, &st) != 0) {
        *reason = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *reason = kNotRegularFile;
    } else {
        errno = 0;
#if defined(__ANDROID__) && __ANDROID_API__ >= 21
        android_dlextinfo info = {};
        info.flags = ANDROID_DLEXT_USE_LIBRARY_FD;
        info.library_fd = fd;
        handle = android_dlopen_ext(path, RTLD_LAZY, &info);
#else
        handle = load_descriptor(fd, st);
#endif
        if (handle == nullptr) {
            const int error = errno;
            *reason = loader_message(dlerror(), path);
            if (*reason == nullptr) *reason = strerror(error != 0 ? error : ENOENT);
        }
    }
    close(fd);
    return handle;
}

// Whether the library defines a function named plainly "unpack", as a decoder built with
// extern "C" does. Where the loader can tell (glibc), a data symbol of that name does not count.
bool has_plain_unpack(void *handle) {
    void *address = dlsym(handle, kPlainUnpackSymbol);
    dlerror();  // the lookup's own message is not the one to keep
    if (address == nullptr) return false;
#ifdef __GLIBC__  // dladdr1 tells the kind of symbol; elsewhere any symbol of the name counts
    Dl_info info;
    ElfW(Sym) *symbol = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void **>(&symbol), RTLD_DL_SYMENT) != 0 &&
        symbol != nullptr) {
        const unsigned type = ELF64_ST_TYPE(symbol->st_info);
        return type == STT_FUNC || type == STT_GNU_IFUNC;
    }
#endif
    return true;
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
    void *handle = nullptr;
    loaded_as[0] = '\0';
    if (reason == nullptr && strchr(path, '/') != nullptr) {
        handle = load_file(path, &reason);
    } else if (reason == nullptr) {
        handle = dlopen(path, RTLD_LAZY);
        if (handle == nullptr) {
            const char *message = dlerror();
            reason = message != nullptr ? message : strerror(ENOENT);
        }
    }
    filehandle = handle;
    if (handle == nullptr) {
        __android_log_print(kPriority, kTag, "Open file fail:%s\n", reason);
        snprintf(failure_text_, sizeof failure_text_, "%s", reason);
        failure_ = failure_text_;
        return false;
    }
    errorInfo = loader_message(dlerror(), path);
    unpack = reinterpret_cast<int (*)(char *, char *, int)>(dlsym(handle, kUnpackSymbol));
    errorInfo = loader_message(dlerror(), path);
    if (unpack != nullptr) return true;
    __android_log_print(kPriority, kTag, "Open function fail");
    __android_log_print(kPriority, kTag, "Error Info=%s\n", errorInfo ? errorInfo : "");
    if (has_plain_unpack(handle)) {
        snprintf(failure_text_, sizeof failure_text_,
                 "it has a plain unpack (built with extern \"C\") but no C++ unpack(char*, char*, "
                 "int): the library needs the C++ function, so build the decoder without "
                 "extern \"C\"");
    } else {
        snprintf(failure_text_, sizeof failure_text_, "it has no unpack(char*, char*, int): %s",
                 errorInfo != nullptr ? errorInfo : "not found");
    }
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
