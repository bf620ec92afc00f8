// Java strings to NUL-terminated GB2312 byte strings, encoded by the Java string itself.
#include <stdlib.h>
#include <string.h>

#include "idcarduart_jni.h"
#include "jni/java_path.h"

namespace zr {

char *gb2312_copy(JNIEnv *env, jstring text, size_t *length) {
    *length = 0;
    if (env == nullptr || text == nullptr) return nullptr;
    char *result = nullptr;
    jclass string_class = env->FindClass("java/lang/String");
    if (string_class == nullptr) return nullptr;
    jstring charset = env->NewStringUTF("GB2312");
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

JavaPath::JavaPath(JNIEnv *env, jstring text) {
    size_t length;
    bytes_ = gb2312_copy(env, text, &length);
    holds_nul_ = bytes_ != nullptr && strlen(bytes_) != length;
}

JavaPath::~JavaPath() { free(bytes_); }

}  // namespace zr

extern "C" char *Jstring2CStr(JNIEnv *env, jstring text) {
    size_t length;
    return zr::gb2312_copy(env, text, &length);
}
