// For test programs that stand in front of the C library's ioctl: they link ioctl_front.cpp and
// define front_ioctl, through which every ioctl of the program then passes, with the C
// library's own to call.
#pragma once

namespace zrtest {

using RealIoctl = int (*)(int fd, unsigned long request, void *arg);

int front_ioctl(int fd, unsigned long request, void *arg, RealIoctl real);

}  // namespace zrtest
