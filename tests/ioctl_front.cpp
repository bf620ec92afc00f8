/*
 * Takes over the name ioctl and forwards its one optional argument to front_ioctl.
 */
#include "tests/ioctl_front.h"

#include <dlfcn.h>
#include <stdarg.h>

extern "C" int ioctl(int fd, unsigned long request, ...) {
    // Looked up once; RTLD_NEXT skips this definition, which would otherwise call itself.
    static zrtest::RealIoctl real = reinterpret_cast<zrtest::RealIoctl>(dlsym(RTLD_NEXT, "ioctl"));
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    return zrtest::front_ioctl(fd, request, arg, real);
}
