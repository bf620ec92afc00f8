// A card read of 4 exchanges, the two ways an app can make it: on a line kept open for the
// read (IdCardReader's native path: one open and configure, 4 exchanges, one close), or with
// the fixed Java entry's open, configure and close around each exchange. Shared by the
// benchmark and the rig's figures.
#pragma once

#include <fcntl.h>
#include <stddef.h>

#include "frames/exchange.h"
#include "idcarduart.h"
#include "serial/held_line.h"
#include "serial/port_open.h"

namespace bench {

constexpr int kCardExchanges = 4;

// Each returns false when an exchange failed or its answer was not `answer_size` bytes.
inline bool card_read_kept_open(const char *path, const unsigned char *cmd, size_t cmd_size,
                                size_t answer_size, unsigned char *out) {
    zr::HeldLine line;
    if (!zr::open_held_line(path, &line).ok()) return false;
    zr::ExchangeWait wait;
    wait.wake_fd = line.wake_read;
    wait.own_line = true;
    bool ok = true;
    for (int i = 0; i < kCardExchanges && ok; ++i) {
        zr::Exchanged x = zr::exchange_sam(line.fd, line.fd, cmd, cmd_size, out, wait);
        ok = x.ok() && x.answer.received == answer_size;
    }
    zr::close_held_line(&line);
    return ok;
}

inline bool card_read_fixed(const char *path, const unsigned char *cmd, size_t cmd_size,
                            size_t answer_size, unsigned char *out) {
    zr::ExchangeWait wait;
    wait.own_line = true;
    for (int i = 0; i < kCardExchanges; ++i) {
        zr::Opened opened = zr::open_current_port(path, O_NONBLOCK);
        if (!opened.ok()) return false;
        reader = opened.fd;
        const zr::Exchanged x = zr::exchange_sam(reader, reader, cmd, cmd_size, out, wait);
        zr_close(reader);
        if (!x.ok() || x.answer.received != answer_size) return false;
    }
    return true;
}

}  // namespace bench
