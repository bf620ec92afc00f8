// One line in Android's log for a Java call that failed, where an app developer looks: the
// standard error that perror writes to goes nowhere in an Android app. Under the tag "clog",
// at WARN, which a default logcat shows. Successful calls log nothing.
#pragma once

namespace zr {

void log_failure(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zr
