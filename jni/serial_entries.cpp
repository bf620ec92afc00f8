// Raw serial access for Java: the fixed port opened non-blocking, and unframed writes.
#include <fcntl.h>
#include <jni.h>
#include <unistd.h>

#include "idcarduart.h"
#include "jni/entry_lock.h"
#include "jni/failure_log.h"
#include "serial/port_open.h"
#include "serial/quiet_write.h"

namespace {

constexpr char kRawDevice[] = "/dev/ttyS0";
constexpr jint kWriteFailed = -1;  // what a failing write returns, as serialSend passes it on

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_serial_zruart_DataProvider_serialOpen(JNIEnv *, jclass) {
    zr::EntryLock lock(zr::port_mutex);  // the line settings record is shared with every open
    zr::Opened opened = zr::open_line(kRawDevice, O_NONBLOCK);
    if (opened.ok()) return opened.fd;
    char why[256];
    zr::describe_open_failure(opened, why, sizeof why, kRawDevice);
    zr::log_failure("open %s: %s", kRawDevice, why);
    return ZR_OPEN_FAILED;
}

extern "C" JNIEXPORT jint JNICALL Java_com_serial_zruart_DataProvider_serialSend(JNIEnv *env,
                                                                                 jclass, jint fd,
                                                                                 jbyteArray data) {
    if (data == nullptr) return kWriteFailed;
    jsize len = env->GetArrayLength(data);
    if (len == 0) return static_cast<jint>(write(fd, "", 0));  // still reports a bad descriptor
    jbyte *bytes = env->GetByteArrayElements(data, nullptr);
    if (bytes == nullptr) return kWriteFailed;
    ssize_t written = zr::write_without_sigpipe(fd, bytes, static_cast<size_t>(len));
    env->ReleaseByteArrayElements(data, bytes, JNI_ABORT);  // read only: nothing to copy back
    return static_cast<jint>(written);
}
