#include "serial/recording_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "serial/line_holders.h"
#include "util/shown_text.h"

namespace zr {

namespace {

// Writes all of `size` bytes; false with errno set when the file takes no more.
bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

bool RecordingWriter::open(const char *path, uint64_t max_bytes, char *why, size_t size,
                           int line_fd) {
    close();
    stop_[0] = '\0';
    // Shown as messages show outside text: one line, control characters escaped.
    shown_text(path, strlen(path), path_, sizeof path_);
    auto refuse = [&](const char *reason) {
        snprintf(why, size, "cannot write %s: %s", path_, reason);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return false;
    };
    // Not emptied yet: a file another recording writes to is left as it is. Opened without
    // waiting (a pipe nobody reads is refused at once, not waited for), then written blocking.
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd_ < 0) return refuse(strerror(errno));
    if (line_fd >= 0 && open_on_line(fd_, identify_line(line_fd))) {
        return refuse("it is the line being recorded");
    }
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(strerror(errno));
    // A file system without locks (some network and FUSE ones) is written without.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EINVAL &&
        errno != EOPNOTSUPP) {
        return refuse(errno == EWOULDBLOCK ? "another recording is writing to it"
                                           : strerror(errno));
    }
    struct stat st;
    regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    if (regular_ && ftruncate(fd_, 0) != 0) return refuse(strerror(errno));
    max_bytes_ = max_bytes;
    written_ = 0;
    first_ns_ = -1;
    last_us_ = 0;
    pending_size_ = 0;
    over_ = false;
    over_err_ = 0;
    char header[sizeof kRecordingHeader + 1];
    snprintf(header, sizeof header, "%s\n", kRecordingHeader);
    const size_t header_size = sizeof header - 1;
    if (header_size > max_bytes_) {
        return refuse("its bound is smaller than the first line");
    }
    if (!write_all(fd_, header, header_size)) return refuse(strerror(errno));
    written_ = header_size;
    return true;
}

bool RecordingWriter::reserve(size_t more) {
    if (pending_size_ + more <= pending_capacity_) return true;
    size_t capacity = pending_capacity_ == 0 ? 4096 : pending_capacity_;
    while (capacity < pending_size_ + more) capacity *= 2;
    char *grown = static_cast<char *>(realloc(pending_, capacity));
    if (grown == nullptr) return false;
    pending_ = grown;
    pending_capacity_ = capacity;
    return true;
}

void RecordingWriter::add(int64_t ns, ChunkDirection direction, const uint8_t *data, size_t size) {
    if (fd_ < 0 || size == 0 || over_) return;
    if (first_ns_ < 0) first_ns_ = ns;
    // Time never goes back in a recording, whatever order two threads' clocks were read in.
    const int64_t us = (ns - first_ns_) / 1000;
    if (us > last_us_) last_us_ = us;
    char head[48];
    const int head_size = snprintf(head, sizeof head, "%lld %s ", static_cast<long long>(last_us_),
                                   direction_label(direction));
    const size_t line = size_t(head_size) + size * 2 + 1;
    // The bound, and memory that cannot be had, stop the recording at the flush.
    if (written_ + pending_size_ + line > max_bytes_ || !reserve(line)) {
        over_ = true;
        over_err_ = written_ + pending_size_ + line > max_bytes_ ? 0 : ENOMEM;
        return;
    }
    static const char digits[] = "0123456789abcdef";
    char *at = pending_ + pending_size_;
    memcpy(at, head, size_t(head_size));
    at += head_size;
    for (size_t i = 0; i < size; ++i) {
        *at++ = digits[data[i] >> 4];
        *at++ = digits[data[i] & 15];
    }
    *at = '\n';
    pending_size_ += line;
}

bool RecordingWriter::flush() {
    if (fd_ < 0) return false;
    if (over_) {
        stop(over_err_);
        return false;
    }
    if (pending_size_ > 0) {
        if (!write_all(fd_, pending_, pending_size_)) {
            const int err = errno;
            // Only whole lines stay: a line cut short would spoil the file for a reader.
            if (regular_ && ftruncate(fd_, off_t(written_)) != 0) {
                // Left as it is: the recording stops all the same.
            }
            stop(err);
            return false;
        }
        written_ += pending_size_;
        pending_size_ = 0;
    }
    struct stat st;
    if (regular_ && fstat(fd_, &st) == 0 && st.st_nlink == 0) {
        stop(-1);
        return false;
    }
    return true;
}

void RecordingWriter::stop(int err) {
    if (err > 0) {
        snprintf(stop_, sizeof stop_, "cannot write %s: %s", path_, strerror(err));
    } else if (err < 0) {
        snprintf(stop_, sizeof stop_, "%s was removed", path_);
    } else {
        snprintf(stop_, sizeof stop_, "%s reached its bound of %llu bytes", path_,
                 static_cast<unsigned long long>(max_bytes_));
    }
    ::close(fd_);
    fd_ = -1;
    pending_size_ = 0;
}

void RecordingWriter::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    free(pending_);
    pending_ = nullptr;
    pending_size_ = pending_capacity_ = 0;
}

}  // namespace zr
