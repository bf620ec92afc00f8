// Java strings to NUL-terminated GB2312 byte strings, encoded by the Java string itself.
#include "jni/java_path.h"

#include <stdlib.h>
#include <string.h>

#include "idcarduart_jni.h"
#include "util/shown_text.h"

namespace zr {

namespace {

// A heap copy of the string's bytes in `charset` and a terminator; see gb2312_copy.
char *encoded_copy(JNIEnv *env, jstring text, const char *charset_name, size_t *length) {
    *length = 0;
    if (env == nullptr || text == nullptr) return nullptr;
    char *result = nullptr;
    jclass string_class = env->FindClass("java/lang/String");
    if (string_class == nullptr) return nullptr;
    jstring charset = env->NewStringUTF(charset_name);
    jmethodID get_bytes =
        charset == nullptr ? nullptr
                           : env->GetMethodID(string_class, "getBytes", "(Ljava/lang/String;)[B");
    jbyteArray encoded = nullptr;
    if (get_bytes != nullptr) {
        encoded = static_cast<jbyteArray>(env->CallObjectMethod(text, get_bytes, charset));
        if (env->ExceptionCheck()) encoded = nullptr;  // stays pending for the caller's return
    }
    if (encoded != nullptr) {
        jsize len = env->GetArrayLength(encoded);
        if (len > 0) {
            result = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
            if (result != nullptr) {
                env->GetByteArrayRegion(encoded, 0, len, reinterpret_cast<jbyte *>(result));
                result[len] = 0;
                *length = static_cast<size_t>(len);
            }
        }
        env->DeleteLocalRef(encoded);
    }
    if (charset != nullptr) env->DeleteLocalRef(charset);
    env->DeleteLocalRef(string_class);
    return result;
}

// The UTF-8 text as messages show it (util/shown_text.h). A heap copy, or null.
char *escaped_copy(const char *text, size_t length) {
    const size_t room = shown_text_room(length);
    char *out = static_cast<char *>(malloc(room));
    if (out != nullptr) shown_text(text, length, out, room);
    return out;
}

// The first character of `text` that GB2312 lacks, or -1 when it has them all. Java's encoder
// writes such a character (and a surrogate without its partner) as one '?', an ASCII one as its
// own byte and any other as two bytes from 0xA1 up, so the first '?' of `bytes` where `text`
// has none is it.
long first_unencodable(JNIEnv *env, jstring text, const char *bytes, size_t length) {
    const jsize units = env->GetStringLength(text);
    const jchar *chars = env->GetStringChars(text, nullptr);
    if (chars == nullptr) return -1;  // out of memory: the error stays pending for Java
    long found = -1;
    size_t at = 0;
    for (jsize i = 0; i < units && at < length && found < 0; ++i) {
        const jchar c = chars[i];
        if (bytes[at] == '?' && c != '?') {
            const bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < units &&
                              chars[i + 1] >= 0xDC00 && chars[i + 1] <= 0xDFFF;
            found = pair ? 0x10000 + ((c - 0xD800L) << 10) + (chars[i + 1] - 0xDC00L) : c;
        }
        at += c < 0x80 ? 1 : 2;
    }
    env->ReleaseStringChars(text, chars);
    return found;
}

}  // namespace

const char JavaPath::kNulInside[] = "the path contains a NUL character";

char *gb2312_copy(JNIEnv *env, jstring text, size_t *length) {
    return encoded_copy(env, text, "GB2312", length);
}

JavaPath::JavaPath(JNIEnv *env, jstring text)
    : bytes_(nullptr), shown_(nullptr), refusal_(nullptr), empty_(false), unencodable_() {
    if (env == nullptr || text == nullptr) return;
    empty_ = env->GetStringLength(text) == 0;
    if (empty_) return;
    // The UTF-8 for messages first: a failed GB2312 conversion leaves an error pending, after
    // which no further Java call may be made.
    size_t length;
    char *utf8 = encoded_copy(env, text, "UTF-8", &length);
    if (utf8 != nullptr) shown_ = escaped_copy(utf8, length);
    free(utf8);
    if (env->ExceptionCheck()) return;
    bytes_ = gb2312_copy(env, text, &length);
    if (bytes_ == nullptr) return;
    if (strlen(bytes_) != length) {
        refusal_ = kNulInside;
    } else if (memchr(bytes_, '?', length) != nullptr) {
        const long c = first_unencodable(env, text, bytes_, length);
        if (c >= 0) {
            snprintf(unencodable_, sizeof unencodable_,
                     "the path contains a character GB2312 cannot encode: U+%04lX", c);
            refusal_ = unencodable_;
        }
    }
}

JavaPath::~JavaPath() {
    free(bytes_);
    free(shown_);
}

}  // namespace zr

extern "C" char *Jstring2CStr(JNIEnv *env, jstring text) {
    size_t length;
    return zr::gb2312_copy(env, text, &length);
}
