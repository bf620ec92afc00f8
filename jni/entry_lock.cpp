#include "entry_lock.h"

namespace zr {

pthread_mutex_t EntryLock::mutex_ = PTHREAD_MUTEX_INITIALIZER;

}  // namespace zr
