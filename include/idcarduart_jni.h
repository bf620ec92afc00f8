/*
 * libIdentityCardUart: the exported function that takes JNI types. Include it where <jni.h> is
 * available (the NDK, or a JDK's include folders); the rest of the library is declared in
 * idcarduart.h, which needs no JNI header.
 */
#ifndef IDCARDUART_JNI_H
#define IDCARDUART_JNI_H

#include <jni.h>

#include "idcarduart.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A heap copy (release with free) of the string's GB2312 bytes and a terminator, or null
 * for an empty string. */
char *Jstring2CStr(JNIEnv *env, jstring text);

#ifdef __cplusplus
}
#endif

#endif /* IDCARDUART_JNI_H */
