// Text that comes from outside (a path an app gave, another process's name) made fit for a
// message: one line, valid UTF-8, nothing a terminal or a log reader would act on.
#pragma once

#include <stddef.h>

namespace zr {

// The room `shown_text` needs at most for `length` bytes: every byte may become \xNN.
constexpr size_t shown_text_room(size_t length) { return 4 * length + 1; }

// Writes `text` (`length` bytes) to `out` with its control characters written as escapes: \n,
// \r, \t, \x1b for the other C0 ones and DEL, \u0085 for the C1 ones (two bytes in UTF-8), and
// \xff for each byte that is not part of a well-formed UTF-8 character. Always terminated (for
// a `size` above 0), cut before an escape that does not fit. Returns the length written.
size_t shown_text(const char *text, size_t length, char *out, size_t size);

}  // namespace zr
