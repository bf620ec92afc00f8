#include "failure_log.h"

#include <android/log.h>
#include <errno.h>
#include <stdarg.h>

namespace zr {

void log_failure(const char *format, ...) {
    int saved = errno;  // the caller may still want the reason
    va_list args;
    va_start(args, format);
    __android_log_vprint(ANDROID_LOG_WARN, "clog", format, args);
    va_end(args);
    errno = saved;
}

}  // namespace zr
