#include "jni/failure_log.h"

#include <android/log.h>
#include <stdarg.h>

#include "serial/errno_keeper.h"

namespace zr {

void log_failure(const char *format, ...) {
    ErrnoKeeper keep;  // the caller may still want the reason
    va_list args;
    va_start(args, format);
    __android_log_vprint(ANDROID_LOG_WARN, "clog", format, args);
    va_end(args);
}

}  // namespace zr
