// Loading a library from a descriptor: Android's loader takes the descriptor itself; on a Linux
// host the library is loaded through the descriptor's name in /proc.
#include "decoder/descriptor_load.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#if defined(__ANDROID__) && __ANDROID_API__ >= 21
#include <android/dlext.h>
#else
#include <link.h>
#endif

namespace zr {

#if defined(__ANDROID__) && __ANDROID_API__ >= 21

void *load_descriptor(int fd, const char *path) {
    android_dlextinfo info = {};
    info.flags = ANDROID_DLEXT_USE_LIBRARY_FD;
    info.library_fd = fd;
    return android_dlopen_ext(path, RTLD_LAZY, &info);
}

// The loader was given the caller's path and names the library by it.
char *message_for_path(const char *message, void *, const char *, char *out, size_t size) {
    if (message == nullptr) return nullptr;
    snprintf(out, size, "%s", message);
    return out;
}

#else

namespace {

// glibc's dlopen hands back a library it loaded before under the same name, without opening
// the file again: given "/proc/self/fd/N" a second time it returns the library of whatever file
// N named then. So every load gets a name no load was given before. The kernel reads
// "/proc/self/fd/./N" and "/proc/self/fd//N" as "/proc/self/fd/N": the count of loads so far,
// written in binary between "fd/" and N ("./" for a 1, "/" for a 0), makes each name new. A
// file loaded before is still one library: once it has the file open, glibc also compares it
// (device and inode) with the files of the libraries it has, and hands back that one.
constexpr char kFolder[] = "/proc/self/fd/";
unsigned long loads;                                         // under the decoder's lock
char last_name[sizeof kFolder + 2 * 8 * sizeof loads + 12];  // the name of the last load

void name_load(int fd, unsigned long count) {
    char *at = last_name + snprintf(last_name, sizeof last_name, "%s", kFolder);
    int bit = 8 * sizeof count - 1;
    while (bit >= 0 && ((count >> bit) & 1) == 0) --bit;
    for (; bit >= 0; --bit) at += snprintf(at, 3, "%s", (count >> bit) & 1 ? "./" : "/");
    snprintf(at, static_cast<size_t>(last_name + sizeof last_name - at), "%d", fd);
}

// The name the loader knows the library by: its own record of it for a library it has, the
// name of the last load for one that failed to load.
const char *loader_name(void *handle) {
    struct link_map *map = nullptr;
    if (handle != nullptr && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
        return map->l_name;
    }
    return last_name;
}

}  // namespace

void *load_descriptor(int fd, const char *) {
    name_load(fd, loads++);
    return dlopen(last_name, RTLD_LAZY);
}

char *message_for_path(const char *message, void *handle, const char *path, char *out,
                       size_t size) {
    if (message == nullptr) return nullptr;
    // Copied first: the loader frees its message at the next call made of it (dlinfo).
    snprintf(out, size, "%s", message);
    // Only the names given here are put back: a library loaded by its path elsewhere in the
    // process is named by that path already.
    const char *name = loader_name(handle);
    const size_t len = strlen(name);
    const char *at = strncmp(name, kFolder, sizeof kFolder - 1) == 0 ? strstr(out, name) : nullptr;
    if (at != nullptr && !(at[len] >= '0' && at[len] <= '9')) {
        char rest[1200];
        snprintf(rest, sizeof rest, "%s", at + len);
        snprintf(out + (at - out), size - static_cast<size_t>(at - out), "%s%s", path, rest);
    }
    return out;
}

#endif

}  // namespace zr
