// Loading and running a decoder library, for the Java decoder entry and the idcard tool.
#include "decoder/decoder_load.h"

#include <android/log.h>
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decoder/descriptor_load.h"
#include "decoder/loaded_files.h"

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

// Reasons of our own for files the loader is never given.
constexpr char kNotRegularFile[] = "not a regular file";
constexpr char kChangedSinceLoaded[] =
    "the file changed since it was loaded, and a library cannot be loaded again in place: ship "
    "an update under a new name, or write it to a new file and rename() that over the old one";

// Why the path names no file the loader may be given, or null when it may. A bare name goes
// to the loader's own search. An empty path would make the loader hand back the program
// itself, and the lookup would then search every library already loaded.
const char *refusal(const char *name, const char *refused) {
    if (refused != nullptr) return refused;
    if (name == nullptr || name[0] == '\0') return strerror(ENOENT);
    return nullptr;
}

// A copy of the loader's message, naming the library by the caller's path; null for none. The
// loader frees its message at its next failure on the thread (the Java VM uses the loader all
// the time), so the copy is what is kept.
char message_text[1200];

char *loader_message(const char *message, void *handle, const char *path) {
    return zr::message_for_path(message, handle, path, message_text, sizeof message_text);
}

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
        switch (zr::look_up_loaded(st, &handle)) {
            case zr::LoadedFile::Same:
                break;
            case zr::LoadedFile::Changed:
                *reason = kChangedSinceLoaded;
                break;
            case zr::LoadedFile::New:
                if (!zr::room_for_loaded()) {
                    *reason = strerror(ENOMEM);
                    break;
                }
                errno = 0;
                handle = zr::load_descriptor(fd, path);
                if (handle != nullptr) {
                    zr::remember_loaded(st, handle);
                } else {
                    const int error = errno;
                    *reason = loader_message(dlerror(), nullptr, path);
                    if (*reason == nullptr) *reason = strerror(error != 0 ? error : ENOENT);
                }
                break;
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

bool DecoderCall::load(const char *path, const char *refused) {
    const char *reason = refusal(path, refused);
    void *handle = nullptr;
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
    errorInfo = loader_message(dlerror(), handle, path);
    unpack = reinterpret_cast<int (*)(char *, char *, int)>(dlsym(handle, kUnpackSymbol));
    errorInfo = loader_message(dlerror(), handle, path);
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
