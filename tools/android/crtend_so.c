/* The end object of every shared library built against the stub sysroot. It holds nothing but
 * the mark that the stack need not be executable, which the compiler adds to every object. */
typedef int idcard_crtend_so_is_empty;
