// File names handed over from Java: the string's GB2312 bytes, as Jstring2CStr makes them.
#pragma once

#include <jni.h>
#include <stddef.h>

namespace zr {

// A heap copy (free it) of the string's GB2312 bytes and a terminator, their count stored in
// `length`; null for an empty string or when the conversion fails (a Java error it raised stays
// pending for the caller's return).
char *gb2312_copy(JNIEnv *env, jstring text, size_t *length);

// A path given from Java, converted once and freed with the holder. A string whose bytes hold a
// NUL names no file: the C string would end at the NUL and name some other file.
class JavaPath {
  public:
    JavaPath(JNIEnv *env, jstring text);
    ~JavaPath();
    JavaPath(const JavaPath &) = delete;
    JavaPath &operator=(const JavaPath &) = delete;

    // The file name (GB2312), or null: for a null string, a failed conversion, or a NUL
    // inside. An empty string is the empty name, which names no file as the system sees it.
    const char *name() const {
        return holds_nul_ ? nullptr : bytes_ != nullptr ? bytes_ : empty_ ? "" : nullptr;
    }
    bool holds_nul() const { return holds_nul_; }
    // The path for messages, as the app gave it: the string's UTF-8, control characters
    // escaped (\n, \x1b, ...) so that it stays on one line; "(no path)" for a null or empty one.
    const char *shown() const { return shown_ != nullptr ? shown_ : "(no path)"; }

  private:
    char *bytes_;
    char *shown_;
    bool holds_nul_;
    bool empty_;
};

}  // namespace zr
