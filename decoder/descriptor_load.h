// Loading a library from a descriptor open on its file, as Android's loader does it: the file
// loaded is the file the caller opened and looked at, whatever its path names by then.
#pragma once

#include <stddef.h>

namespace zr {

// Loads the library open at `fd`; `path` is the caller's name for it. The loader's handle, or
// null with the loader's message for dlerror(). Two files loaded at one descriptor number are
// two libraries; one file loaded twice, at whatever numbers, is one library. Called under the
// decoder's lock.
void *load_descriptor(int fd, const char *path);

// The loader's `message` (null for none) about the library `handle`, or about the last
// load_descriptor that failed when `handle` is null, with the name the loader knows the
// library by written as `path`, so that it reads as a load of that path would; in `out`.
char *message_for_path(const char *message, void *handle, const char *path, char *out, size_t size);

}  // namespace zr
