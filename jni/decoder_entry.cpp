// Java entry that has a packed block unpacked by a decoder library loaded at run time. The
// loading and the call are the decoder unit's (shared with the idcard tool); this file only
// moves the bytes between Java and its blocks.
#include <jni.h>

#include "decoder/decoder_load.h"
#include "jni/java_path.h"

namespace {

constexpr jsize kInputSize = static_cast<jsize>(zr::kDecoderInputSize);
constexpr jsize kOutputSize = static_cast<jsize>(zr::kDecoderOutputSize);

// Copies as much of the packed array as there is, up to the input block's size; the rest of
// the block stays zero.
bool fill_input(JNIEnv *env, jbyteArray packed, char *block) {
    jsize len = env->GetArrayLength(packed);
    jsize take = len < kInputSize ? len : kInputSize;
    env->GetByteArrayRegion(packed, 0, take, reinterpret_cast<jbyte *>(block));
    return !env->ExceptionCheck();
}

jbyteArray unpack_block(JNIEnv *env, jbyteArray packed, jstring library_path) {
    if (packed == nullptr || library_path == nullptr) return nullptr;
    zr::JavaPath path(env, library_path);
    if (env->ExceptionCheck()) return nullptr;
    zr::DecoderCall call;
    if (!call.load(path.name(), path.refusal())) return nullptr;
    if (!fill_input(env, packed, call.input())) return nullptr;
    if (!call.run()) return nullptr;
    jbyteArray result = env->NewByteArray(kOutputSize);
    if (result == nullptr) return nullptr;  // out of memory: the error stays pending for Java
    env->SetByteArrayRegion(result, 0, kOutputSize, reinterpret_cast<const jbyte *>(call.output()));
    return result;
}

}  // namespace

extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_zarn_idCardUartDevice_publicSecurityIDCardLib_ZarnIdUnpack(JNIEnv *env, jclass,
                                                                    jbyteArray packed,
                                                                    jstring libraryPath) {
    return unpack_block(env, packed, libraryPath);
}
