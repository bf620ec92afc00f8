// Timed transmission, as the exchange uses it.
#pragma once

#include <stddef.h>

#include "serial/line_view.h"
#include "serial/outcome.h"

namespace zr {

constexpr int kSendLimitSeconds = 10;

struct Sent {
    Ended ended;
    size_t sent;  // bytes that went out
};

// Discards unread input on the line, then writes `len` bytes within `timeout_s` seconds in all.
// Unsent output is discarded when the limit runs out, or when `wake_fd` (see transfer) ends
// the send because the line is being closed.
Sent send_all(const LineView &line, const unsigned char *data, size_t len, int timeout_s,
              int wake_fd = -1);
// The same on a caller's descriptor `fd`, through a view of its own (see line_view).
Sent send_all(int fd, const unsigned char *data, size_t len, int timeout_s, int wake_fd = -1);

}  // namespace zr
