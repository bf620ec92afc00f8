// Java strings to NUL-terminated GB2312 byte strings, encoded by the Java string itself.
#include <stdlib.h>
#include <string.h>

#include "idcarduart_jni.h"
#include "jni/java_path.h"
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

}  // namespace

char *gb2312_copy(JNIEnv *env, jstring text, size_t *length) {
    return encoded_copy(env, text, "GB2312", length);
}

JavaPath::JavaPath(JNIEnv *env, jstring text)
    : bytes_(nullptr), shown_(nullptr), holds_nul_(false), empty_(false) {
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
    holds_nul_ = bytes_ != nullptr && strlen(bytes_) != length;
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
