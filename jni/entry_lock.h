// Locks for the Java entries. Java callers cannot see the library's module-level state, so two
// Java threads must never interleave on it; each lock covers one set of that state and nothing
// else, so a call never waits behind one that uses other state.
#pragma once

#include <pthread.h>

namespace zr {

// The port's state: the current port, `reader`, the line settings record and the fixed
// exchange's result class. Held by the raw open for its open, and by the fixed exchange only
// while it looks at the result class and while it makes the line it opened (through a record
// of its own) the current port: the fixed exchange runs in its line's turn (line_turn.h),
// beside exchanges on other lines.
extern pthread_mutex_t port_mutex;

// Holds a mutex for the lifetime of the object.
class EntryLock {
  public:
    explicit EntryLock(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~EntryLock() { pthread_mutex_unlock(&mutex_); }
    EntryLock(const EntryLock &) = delete;
    EntryLock &operator=(const EntryLock &) = delete;

  private:
    pthread_mutex_t &mutex_;
};

}  // namespace zr
