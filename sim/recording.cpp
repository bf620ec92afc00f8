#include "sim/recording.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace sim {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A field as a refusal quotes it: control characters, and a lone byte of a character (when
// `lone`), as \xNN, so that a terminal prints the reason as it is and nothing cuts it short.
std::string shown(const std::string &field, bool lone = false) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : field) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || (lone && c >= 0x80)) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// One chunk line; false with *why when it is bad.
bool parse_chunk(const std::string &line, Chunk *chunk, std::string *why) {
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos || line.find(' ', b + 1) != std::string::npos) {
        *why = "not 'MICROSECONDS DIRECTION HEX' (three fields, single spaces between)";
        return false;
    }
    const std::string time = line.substr(0, a);
    const std::string direction = line.substr(a + 1, b - a - 1);
    const std::string hex = line.substr(b + 1);
    if (time.empty() || time.size() > 15 || time.find_first_not_of("0123456789") != time.npos) {
        *why = "time '" + shown(time) + "' is not a whole number of microseconds";
        return false;
    }
    chunk->us = std::stoull(time);
    if (direction == zr::direction_label(Direction::AppToReader)) {
        chunk->direction = Direction::AppToReader;
    } else if (direction == zr::direction_label(Direction::ReaderToApp)) {
        chunk->direction = Direction::ReaderToApp;
    } else {
        *why = "unknown direction '" + shown(direction) + "' (app>reader or reader>app)";
        return false;
    }
    if (hex.empty()) {
        *why = "no bytes";
        return false;
    }
    if (hex.size() % 2 != 0) {
        *why = "odd number of hex digits (" + std::to_string(hex.size()) + ")";
        return false;
    }
    chunk->bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            *why = "'" + shown(hex.substr(hi < 0 ? i : i + 1, 1), true) + "' is not a hex digit";
            return false;
        }
        chunk->bytes.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

}  // namespace

bool RecordingParser::refuse(const std::string &why) {
    error_ = name_ + ":" + std::to_string(number_) + ": " + why;
    chunks_.clear();
    partial_.clear();
    return false;
}

// What the chunks take is let go first, so that the refusal itself can be had.
bool RecordingParser::out_of_memory() {
    std::vector<Chunk>().swap(chunks_);
    std::string().swap(partial_);
    number_ = reading_;
    return refuse("the recording is more than the memory holds");
}

bool RecordingParser::feed(const char *data, size_t size) {
    if (!error_.empty()) return false;
    try {
        return take(data, size);
    } catch (const std::bad_alloc &) {
        return out_of_memory();
    }
}

bool RecordingParser::take(const char *data, size_t size) {
    const char *const end = data + size;
    while (data < end) {
        const char *nl = static_cast<const char *>(memchr(data, '\n', size_t(end - data)));
        const char *stop = nl == nullptr ? end : nl;
        reading_ = number_ + 1;
        partial_.append(data, stop);
        // The header and '\r' at most on the first line; any line within the bound.
        const size_t most = number_ == 0 ? sizeof kRecordingHeader : kRecordingLineMax;
        if (partial_.size() > most) {
            ++number_;
            if (number_ == 1) return line(partial_);
            return refuse("a line of more than " + std::to_string(kRecordingLineMax) +
                          " characters");
        }
        if (nl == nullptr) break;
        ++number_;
        if (!line(partial_)) return false;
        partial_.clear();
        data = nl + 1;
    }
    return true;
}

bool RecordingParser::finish() {
    if (!error_.empty()) return false;
    if (!partial_.empty()) {
        ++number_;
        try {
            if (!line(partial_)) return false;
        } catch (const std::bad_alloc &) {
            return out_of_memory();
        }
    }
    partial_.clear();
    if (number_ == 0) return refuse("empty: not an idcard recording");
    return true;
}

bool RecordingParser::line(const std::string &text) {
    std::string l = text;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (number_ == 1) {
        if (l != kRecordingHeader) {
            return refuse(std::string("not an idcard recording: the first line is not '") +
                          kRecordingHeader + "'");
        }
        return true;
    }
    if (l.empty() || l[0] == '#') return true;
    Chunk chunk;
    std::string why;
    if (!parse_chunk(l, &chunk, &why)) return refuse(why);
    if (!chunks_.empty() && chunk.us < chunks_.back().us) {
        return refuse("time goes back (" + std::to_string(chunk.us) + " after " +
                      std::to_string(chunks_.back().us) + ")");
    }
    chunk.line = number_;
    chunks_.push_back(std::move(chunk));
    return true;
}

bool parse_recording(const std::string &text, const std::string &name, std::vector<Chunk> *chunks,
                     std::string *error) {
    chunks->clear();
    RecordingParser parser(name);
    if (!parser.feed(text.data(), text.size()) || !parser.finish()) {
        *error = parser.error();
        return false;
    }
    *chunks = parser.take_chunks();
    return true;
}

bool read_recording(const std::string &path, std::vector<Chunk> *chunks, std::string *error,
                    bool *unreadable) {
    chunks->clear();
    auto cannot_read = [&](int why) {
        *error = path + ": cannot read: " + strerror(why);
        if (unreadable != nullptr) *unreadable = true;
        return false;
    };
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cannot_read(errno);
    RecordingParser parser(path);
    char buf[65536];
    bool fine = true;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int why = errno;
            close(fd);
            return cannot_read(why);
        }
        if (n == 0) break;
        if (!parser.feed(buf, size_t(n))) {
            fine = false;
            break;
        }
    }
    close(fd);
    if (!fine || !parser.finish()) {
        *error = parser.error();
        return false;
    }
    *chunks = parser.take_chunks();
    return true;
}

bool read_exchanges(const std::string &path, int quiet_ms, std::vector<RecordedExchange> *out,
                    std::string *error, bool *unreadable) {
    out->clear();
    std::vector<Chunk> chunks;
    if (!read_recording(path, &chunks, error, unreadable)) return false;
    const size_t last = chunks.empty() ? 0 : chunks.back().line;
    try {
        *out = exchanges_of(chunks, quiet_ms);
        return true;
    } catch (const std::bad_alloc &) {
        std::vector<Chunk>().swap(chunks);
        std::vector<RecordedExchange>().swap(*out);
        *error =
            path + ":" + std::to_string(last) + ": the recording is more than the memory holds";
        return false;
    }
}

std::vector<RecordedExchange> exchanges_of(const std::vector<Chunk> &chunks, int quiet_ms) {
    std::vector<RecordedExchange> out;
    const uint64_t quiet_us = uint64_t(std::max(0, quiet_ms)) * 1000;
    Bytes pending;             // the app's bytes not yet a command
    size_t pending_line = 0;   // where they began
    uint64_t last_app_us = 0;  // the app's last chunk
    uint64_t answer_from_us = 0;
    bool answering = false;  // the reader's chunks now belong to out.back()

    // The command ends `at_us` (the time the serving reader would answer from).
    auto end_command = [&](size_t end, uint64_t at_us) {
        RecordedExchange x;
        x.command.assign(pending.begin(), pending.begin() + long(end));
        x.line = pending_line;
        pending.erase(pending.begin(), pending.begin() + long(end));
        out.push_back(std::move(x));
        answering = true;
        answer_from_us = at_us;
    };
    for (const Chunk &c : chunks) {
        if (c.direction == Direction::AppToReader) {
            // Judged before the new bytes join, because the quiet lies between them and the old
            // ones. With quiet_ms 20 and the last app chunk at 1000 us, a chunk at 21000 us begins
            // a new command.
            if (!pending.empty() && c.us >= last_app_us + quiet_us) {
                end_command(pending.size(), last_app_us + quiet_us);
            }
            if (pending.empty()) pending_line = c.line;
            pending.insert(pending.end(), c.bytes.begin(), c.bytes.end());
            last_app_us = c.us;
            size_t end;
            // One chunk can complete several frames. Each becomes an exchange of its own, and only
            // the last of them can receive the reader chunks that follow.
            while ((end = SimReader::complete_frame_end(pending, nullptr)) != 0) {
                end_command(end, c.us);
                // The bytes left over arrived with this chunk, since the frame just cut was
                // completed by it.
                if (!pending.empty()) pending_line = c.line;
            }
            continue;
        }
        // The reader speaks: what the app sent before it is a command already.
        if (!pending.empty()) end_command(pending.size(), std::min(c.us, last_app_us + quiet_us));
        if (!answering) continue;
        // The first pause counts from the command's end, later ones from the previous reader
        // chunk. With quiet_ms 20, unframed app bytes at 0 and a reader chunk at 50000 us, the
        // pause is 30 ms. A chunk that comes before the quiet has run out gets a pause of 0.
        const uint64_t gap_us = c.us > answer_from_us ? c.us - answer_from_us : 0;
        // Adding 500 rounds to the nearest millisecond: 10412 us becomes 10 and 10500 us becomes
        // 11.
        out.back().answer.push_back({c.bytes, int((gap_us + 500) / 1000)});
        answer_from_us = c.us;
    }
    if (!pending.empty()) end_command(pending.size(), last_app_us + quiet_us);
    return out;
}

}  // namespace sim
