/* Compiles only for an Android target at API level WANT_API with WANT_BITS-bit pointers. */
#ifndef __ANDROID__
#error not an Android target
#endif
#if __ANDROID_API__ != WANT_API
#error the target's API level is not the one asked for
#endif
#if __SIZEOF_POINTER__ * 8 != WANT_BITS
#error the target's word size is not the ABI's
#endif
int abi_probe(void) { return __ANDROID_API__; }
