// The descriptor one timed call moves its bytes through, decided once at the start of the call.
//
// No read or write inside a timed call may sleep in the kernel past its limit, whatever the
// line's VMIN/VTIME, the peer's pace or another reader of the same line: every read and write
// goes through a descriptor on which it cannot block. Which one depends on whose descriptor the
// call was given and what it is:
//
//   the library's own line (opened non-blocking, a terminal): used as it is, nothing asked;
//   a socket: used as it is, each read and write non-blocking by itself (MSG_DONTWAIT);
//   a regular file: used as it is, its reads and writes never wait;
//   a terminal or a pipe: a private view, a fresh open file description of the same line
//     (reopened through /proc/self/fd/N, non-blocking), closed at the end of the call, so that
//     the caller's own open file description and its flags are never touched: another thread
//     in a blocking read on a dup of it keeps waiting, and a flag set meanwhile stays;
//   anything else, or where the view cannot be had (the reopen is refused, as for a line held
//     with TIOCEXCL, or the device would give another line: the pseudo-terminal multiplexer,
//     the controlling terminal, the console): the caller's descriptor made non-blocking for the
//     call, and at its end only O_NONBLOCK put back, on the flags read afresh then.
//
// A view never grants what the caller's descriptor does not: it is opened with no more access
// than the descriptor's own (a pipe's read end, a terminal opened O_RDONLY), and a read or write
// the descriptor was not opened for fails at once with EBADF, as its own read() or write()
// would, without touching the line.
//
// Deciding costs one fstat and, for a terminal or a pipe, the descriptor's access (F_GETFL); the
// view one open and one close (as many calls as the flag change's get, set and restore).
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <atomic>

namespace zr {

enum class Access { Read, Write, ReadWrite };

class LineView {
  public:
    // Device: a character device (a terminal, as a rule).
    enum class Kind { Device, Pipe, Socket, File, Other, Unknown };

    // A caller's descriptor, for a call that reads, writes or does both.
    LineView(int fd, Access access);
    // The library's own line: opened non-blocking and configured as a terminal.
    static LineView own_line(int fd) { return LineView(fd); }

    ~LineView();
    LineView(const LineView &) = delete;
    LineView &operator=(const LineView &) = delete;

    // Where every wait, read, write, flush and settings change of the call goes.
    int fd() const { return fd_; }
    // The descriptor the call was given, as observers are told.
    int given() const { return given_; }
    Kind kind() const { return kind_; }
    // True when no read or write on fd() can sleep in the kernel, so a read may ask for more
    // than is waiting. False only where the descriptor's flags could not be changed.
    bool cannot_block() const { return cannot_block_; }
    // The terminal's device number when it is known already (0 when not).
    unsigned long long device() const { return device_; }
    // False when the caller's descriptor was not opened for reading (writing): every read
    // (write) through the view fails with EBADF.
    bool grants_read() const { return grants_read_; }
    bool grants_write() const { return grants_write_; }

    ssize_t read(void *into, size_t size) const;
    // Never raises SIGPIPE (see quiet_write).
    ssize_t write(const void *from, size_t size) const;

  private:
    explicit LineView(int own);
    void make_nonblocking(int flags);

    int fd_ = -1;
    int given_ = -1;
    Kind kind_ = Kind::Unknown;
    bool cannot_block_ = false;
    bool view_ = false;      // fd_ is a private view, closed at the end
    bool flag_set_ = false;  // O_NONBLOCK was set on the caller's descriptor for the call
    bool grants_read_ = true, grants_write_ = true;
    std::atomic<unsigned long long> *slot_ = nullptr;  // where the view is counted
    unsigned long long device_ = 0;
};

// How many private views of the terminal `device` calls of this process hold open now: a look at
// who holds a line (see line_holders) leaves them out, they are the library's own.
size_t open_views_on(unsigned long long device);

}  // namespace zr
