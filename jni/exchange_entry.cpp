// Java entry for one complete exchange with the security module: open the named port, send
// the command frame, receive the answer, fill the caller's JniReturnData, close the port.
#include <jni.h>
#include <stdlib.h>

#include "entry_lock.h"
#include "idcarduart.h"

namespace {

constexpr jint kCannotOpen = -1001;
constexpr jint kExchangeFailed = -100;
constexpr int kAnswerCapacity = 2500;
constexpr jsize kFramePrefix = 7;

// The command must hold the whole frame its length field announces, or it is not sent.
bool whole_frame(const jbyte *cmd, jsize len) {
    if (len < kFramePrefix) return false;
    jsize announced =
        (static_cast<unsigned char>(cmd[5]) << 8 | static_cast<unsigned char>(cmd[6]));
    return len >= announced + kFramePrefix;
}

// Stores the outcome in the result object: the status always, the answer's hex text only
// when an answer came.
void fill_result(JNIEnv *env, jobject ret, jfieldID result_field, jfieldID data_field, int status,
                 const unsigned char *answer) {
    env->SetIntField(ret, result_field, status);
    if (status <= 0) return;
    char hex[2 * kAnswerCapacity + 1];
    hextostr(hex, status, answer);
    jstring text = env->NewStringUTF(hex);
    if (text == nullptr) return;  // out of memory: the error stays pending for Java
    env->SetObjectField(ret, data_field, text);
    env->DeleteLocalRef(text);
}

jint exchange(JNIEnv *env, jobject ret, jstring device_path, jbyteArray command) {
    char *path = Jstring2CStr(env, device_path);
    if (env->ExceptionCheck()) {
        free(path);
        return kCannotOpen;
    }
    jclass result_class = env->FindClass("com/zarn/idCardUartDevice/JniReturnData");
    if (result_class == nullptr) {
        free(path);
        return kExchangeFailed;  // class missing: its NoClassDefFoundError goes back to Java
    }
    jfieldID result_field = env->GetFieldID(result_class, "result", "I");
    jfieldID data_field =
        result_field ? env->GetFieldID(result_class, "iDCardData", "Ljava/lang/String;") : nullptr;
    bool usable = data_field != nullptr && ret != nullptr && env->IsInstanceOf(ret, result_class);
    env->DeleteLocalRef(result_class);
    if (!usable) {
        free(path);
        return kExchangeFailed;
    }

    reader = zr_open("", path);
    free(path);
    if (reader < 0) return kCannotOpen;

    int status = kExchangeFailed;
    jbyte *cmd = command ? env->GetByteArrayElements(command, nullptr) : nullptr;
    if (cmd != nullptr) {
        unsigned char answer[kAnswerCapacity];
        if (whole_frame(cmd, env->GetArrayLength(command))) {
            status = idSamDataExchange(reader, reinterpret_cast<unsigned char *>(cmd), answer);
        }
        env->ReleaseByteArrayElements(command, cmd, 0);
        fill_result(env, ret, result_field, data_field, status, answer);
    } else if (!env->ExceptionCheck()) {  // a null array; a failed copy leaves its error pending
        env->SetIntField(ret, result_field, status);
    }
    zr_close(reader);
    return status;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL
Java_com_zarn_idCardUartDevice_publicSecurityIDCardLib_idSamDataExchange(JNIEnv *env, jclass,
                                                                         jobject ret,
                                                                         jstring devicePath,
                                                                         jbyteArray command) {
    zr::EntryLock lock;
    return exchange(env, ret, devicePath, command);
}
