// Timed transmission, as the exchange uses it.
#pragma once

#include <stddef.h>

#include "serial/outcome.h"

namespace zr {

constexpr int kSendLimitSeconds = 10;

struct Sent {
    Ended ended;
    size_t sent;  // bytes that went out
};

// Discards unread input on `fd`, then writes `len` bytes within `timeout_s` seconds in all.
// Unsent output is discarded when the limit runs out, or when `wake_fd` (see transfer) ends
// the send because the line is being closed.
Sent send_all(int fd, const unsigned char *data, size_t len, int timeout_s, int wake_fd = -1);

}  // namespace zr
