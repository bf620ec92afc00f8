// One process-wide lock for the Java entries that use the library's module-level state (the
// current port, the line settings, the decoder globals). Java callers cannot see that state,
// so two Java threads must never interleave on it.
#pragma once

#include <pthread.h>

namespace zr {

class EntryLock {
  public:
    EntryLock() { pthread_mutex_lock(&mutex_); }
    ~EntryLock() { pthread_mutex_unlock(&mutex_); }
    EntryLock(const EntryLock &) = delete;
    EntryLock &operator=(const EntryLock &) = delete;

  private:
    static pthread_mutex_t mutex_;
};

}  // namespace zr
