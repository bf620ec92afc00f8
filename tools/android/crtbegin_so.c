/* The start object of every shared library built against the stub sysroot: the library's own
 * __dso_handle, the run of its registered destructors when it is unloaded, and the note that
 * names the API level it was built for. */

extern void __cxa_finalize(void *dso);

__attribute__((visibility("hidden"))) void *__dso_handle = &__dso_handle;

__attribute__((destructor, used)) static void on_unload(void) { __cxa_finalize(&__dso_handle); }

#define IDCARD_TEXT(x) #x
#define IDCARD_LEVEL(x) IDCARD_TEXT(x)

__asm__(".pushsection .note.android.ident,\"a\",%note\n"
        ".balign 4\n"
        ".long 2f-1f\n"
        ".long 4f-3f\n"
        ".long 1\n"
        "1: .ascii \"Android\\0\"\n"
        "2: .balign 4\n"
        "3: .long " IDCARD_LEVEL(__ANDROID_API__) "\n"
        "4:\n"
        ".popsection\n");
