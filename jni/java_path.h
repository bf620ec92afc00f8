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

    // The file name, or null: for a null or empty string, a failed conversion, or a NUL inside.
    const char *name() const { return holds_nul_ ? nullptr : bytes_; }
    bool holds_nul() const { return holds_nul_; }
    // The path for messages: as far as a NUL inside, "(no path)" when there is none.
    const char *shown() const { return bytes_ != nullptr ? bytes_ : "(no path)"; }

  private:
    char *bytes_;
    bool holds_nul_;
};

}  // namespace zr
