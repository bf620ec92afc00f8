// The files decoders were loaded from: as many as a process loads over its life.
#include "decoder/loaded_files.h"

#include <stdlib.h>

namespace {

// In the types of struct stat's own fields (Android's 32-bit one has wider ones than dev_t ...).
struct Loaded {
    decltype(stat::st_dev) dev;
    decltype(stat::st_ino) ino;
    decltype(stat::st_size) size;
    struct timespec modified;
    void *handle;
};

// Under the decoder's lock. Never freed: the libraries stay loaded as long.
Loaded *loaded;
size_t loaded_count;
size_t loaded_capacity;

}  // namespace

namespace zr {

LoadedFile look_up_loaded(const struct stat &st, void **handle) {
    for (size_t i = 0; i < loaded_count; ++i) {
        const Loaded &file = loaded[i];
        if (file.dev != st.st_dev || file.ino != st.st_ino) continue;
        // Its size and its bytes' time, not its change time: that moves with its names and its
        // permissions too, and a file renamed over while a call has it open loses its name.
        if (file.size != st.st_size || file.modified.tv_sec != st.st_mtim.tv_sec ||
            file.modified.tv_nsec != st.st_mtim.tv_nsec) {
            return LoadedFile::Changed;
        }
        *handle = file.handle;
        return LoadedFile::Same;
    }
    return LoadedFile::New;
}

bool room_for_loaded() {
    if (loaded_count < loaded_capacity) return true;
    const size_t capacity = loaded_capacity == 0 ? 16 : 2 * loaded_capacity;
    void *grown = realloc(loaded, capacity * sizeof *loaded);
    if (grown == nullptr) return false;
    loaded = static_cast<Loaded *>(grown);
    loaded_capacity = capacity;
    return true;
}

void remember_loaded(const struct stat &st, void *handle) {
    if (loaded_count == loaded_capacity) return;
    loaded[loaded_count++] = Loaded{st.st_dev, st.st_ino, st.st_size, st.st_mtim, handle};
}

}  // namespace zr
