// Recordings of a line's traffic, written as it happens: a text a person can read and edit,
// which the simulated reader and the test kit play back.
//
//   # idcard recording 1
//   0 app>reader aaaaaa96690003a001a2
//   10412 reader>app aaaaaa9669000390009f
//
// One line a chunk: whole microseconds since the first byte in either direction, the direction
// and the bytes in lowercase hex, separated by single spaces. Blank lines and other lines
// beginning with '#' are comments.
//
// One writer for everything that records: the tool's monitor and exchanges, and a reader kept
// open that an app records (fed by the wire observer's line observer). Writing never fails
// the traffic it records: a write that fails, a file removed meanwhile or the file's bound
// reached stops the recording, and says why once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "serial/recording_format.h"

namespace zr {

constexpr uint64_t kNoRecordingBound = UINT64_MAX;

class RecordingWriter {
  public:
    RecordingWriter() = default;
    ~RecordingWriter() { close(); }
    RecordingWriter(const RecordingWriter &) = delete;
    RecordingWriter &operator=(const RecordingWriter &) = delete;

    // Creates `path` (mode 0600) or empties it, and writes the first line, so that a file that
    // cannot take it is refused before anything is recorded. Refused as well while another
    // recording writes to the file (a lock on it, in this process or another). The file never
    // grows past `max_bytes`. False, with "cannot write PATH: why" in `why` (cut to `size`), on
    // failure; nothing is left open then. `line_fd`, the line being recorded, is refused as
    // the file: the recording's text would go to the reader.
    bool open(const char *path, uint64_t max_bytes, char *why, size_t size, int line_fd = -1);
    // Open and not stopped.
    bool recording() const { return fd_ >= 0; }

    // A chunk seen at `ns` (CLOCK_MONOTONIC), kept until the next flush. Chunks of no bytes
    // are left out. Costs no system call.
    void add(int64_t ns, ChunkDirection direction, const uint8_t *data, size_t size);
    // Writes what was added since the last flush, whole or not at all: the file holds only
    // whole flushes. False when the recording is stopped (now or before); stopped() says why.
    bool flush();
    // Why the recording stopped ("cannot write PATH: No space left on device", "PATH was
    // removed", "PATH reached its bound of N bytes"); null while it records or before open.
    const char *stopped() const { return stop_[0] != '\0' ? stop_ : nullptr; }

    // What was added and not flushed is left out.
    void close();

  private:
    void stop(int err);  // a write failed with `err`; 0: the bound, -1: the file was removed
    bool reserve(size_t more);

    int fd_ = -1;
    bool regular_ = false;  // a regular file: a partial write is cut off again
    char path_[256] = "";   // as messages show it (cut when longer)
    uint64_t max_bytes_ = kNoRecordingBound;
    uint64_t written_ = 0;  // the file's size
    char *pending_ = nullptr;
    size_t pending_size_ = 0, pending_capacity_ = 0;
    bool over_ = false;  // what was added since the last flush is not all kept
    int over_err_ = 0;   // why: 0 the bound, ENOMEM no memory for it
    int64_t first_ns_ = -1;
    int64_t last_us_ = 0;
    char stop_[320] = "";
};

}  // namespace zr
