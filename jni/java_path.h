// File names handed over from Java: the string's GB2312 bytes, as Jstring2CStr makes them.
#pragma once

#include <jni.h>
#include <stddef.h>

namespace zr {

// A heap copy (free it) of the string's GB2312 bytes and a terminator, their count stored in
// `length`; null for an empty string or when the conversion fails (a Java error it raised stays
// pending for the caller's return).
char *gb2312_copy(JNIEnv *env, jstring text, size_t *length);

// A path given from Java, converted once and freed with the holder. Some strings name no file,
// and are refused: one whose bytes hold a NUL (the C string would end there and name some other
// file), and one with a character GB2312 lacks (Java writes it as '?', which names another).
class JavaPath {
  public:
    JavaPath(JNIEnv *env, jstring text);
    ~JavaPath();
    JavaPath(const JavaPath &) = delete;
    JavaPath &operator=(const JavaPath &) = delete;

    // The file name (GB2312), or null: for a null string, a failed conversion, or a refused
    // one. An empty string is the empty name, which names no file as the system sees it.
    const char *name() const {
        return refusal_ != nullptr ? nullptr : bytes_ != nullptr ? bytes_ : empty_ ? "" : nullptr;
    }
    // Why the string names no file, in words ("the path contains a NUL character", "the path
    // contains a character GB2312 cannot encode: U+00E4"); null when it is not refused.
    const char *refusal() const { return refusal_; }
    bool holds_nul() const { return refusal_ == kNulInside; }
    // The path for messages, as the app gave it: the string's UTF-8, control characters
    // escaped (\n, \x1b, ...) so that it stays on one line; "(no path)" for a null or empty one.
    const char *shown() const { return shown_ != nullptr ? shown_ : "(no path)"; }

  private:
    static const char kNulInside[];
    char *bytes_;
    char *shown_;
    const char *refusal_;
    bool empty_;
    char unencodable_[80];
};

}  // namespace zr
