/*
 * Holds the single process-wide instance of the port lock.
 */
#include "jni/entry_lock.h"

namespace zr {

// Initialised statically, so no entry must set it up before locking.
pthread_mutex_t port_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace zr
