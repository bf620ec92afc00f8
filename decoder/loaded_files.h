// The files decoders were loaded from, each with its size and modification time at the load. A
// library is never unloaded, and the loader hands back the library it mapped from a file it
// has loaded before; once that file has been written over in place, the mapped pages hold the
// new bytes, and running them crashes. So a loaded file that has changed since is not loaded.
#pragma once

#include <sys/stat.h>

namespace zr {

enum class LoadedFile {
    New,      // never loaded
    Same,     // loaded, and as it was then
    Changed,  // loaded, and written to since: its size or modification time differ
};

// What is known of the file `st` describes; for Same, *handle is its library. Called under the
// decoder's lock, like the two below.
LoadedFile look_up_loaded(const struct stat &st, void **handle);

// Makes room to remember one more file; false when no memory can be had.
bool room_for_loaded();

// Remembers that the file `st` describes was loaded as `handle` (room_for_loaded first).
void remember_loaded(const struct stat &st, void *handle);

}  // namespace zr
