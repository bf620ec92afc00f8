#include "sim/sim_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "sim/line_baud.h"

namespace sim {
namespace {

constexpr uint8_t kSamPreamble[] = {0xAA, 0xAA, 0xAA, 0x96, 0x69};
constexpr size_t kSamHeader = 7;  // preamble + 2 length bytes
constexpr uint8_t kBoardPreamble[] = {0xFA, 0xFB, 0xFC, 0xFD};
constexpr size_t kBoardHeader = 6;  // preamble + 2 length bytes
constexpr size_t kBoardMinLen = 4;  // length field = data count + 4

// The monotonic clock keeps quiet times and pauses right when the wall clock is set, and it is the
// clock that play_paced sleeps on.
uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The sleeping calls refuse a nanosecond part of a full second or more, so 1500000000 ns is split
// into 1 s and 500000000 ns.
timespec to_timespec(uint64_t ns) {
    timespec ts;
    ts.tv_sec = time_t(ns / 1000000000ull);
    ts.tv_nsec = long(ns % 1000000000ull);
    return ts;
}

// The length test comes first and keeps std::equal inside the buffer; a preamble cut off by the
// buffer's end is no match yet.
bool matches_at(const Bytes &buf, size_t at, const uint8_t *pattern, size_t n) {
    return at + n <= buf.size() && std::equal(pattern, pattern + n, buf.begin() + long(at));
}

// Without raw mode the terminal layer would echo bytes, hold them back until a line end and act on
// control values such as 0x03 or 0x0D, which binary frames may contain.
void make_raw(int fd) {
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

void set_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

Bytes SimReader::sam_frame(const Bytes &body) {
    Bytes out(std::begin(kSamPreamble), std::end(kSamPreamble));
    // The length goes out high byte first and has 16 bits, so a body must not exceed 65535 bytes.
    out.push_back(uint8_t(body.size() >> 8));
    out.push_back(uint8_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Returns the index just past the first whole frame, counted from the buffer's start and so
// including stray bytes before it. One stray byte and a SAM frame with a 3-byte body give start 1
// and end 11. The result 0 means both "no frame" and "not all here yet", and *frame_start is then
// left alone.
size_t SimReader::complete_frame_end(const Bytes &buf, size_t *frame_start) {
    for (size_t i = 0; i < buf.size(); ++i) {
        size_t total = 0;
        if (matches_at(buf, i, kSamPreamble, sizeof kSamPreamble)) {
            if (i + kSamHeader > buf.size()) return 0;
            total = kSamHeader + ((size_t(buf[i + 5]) << 8) | buf[i + 6]);
        } else if (matches_at(buf, i, kBoardPreamble, sizeof kBoardPreamble)) {
            if (i + kBoardHeader > buf.size()) return 0;
            // Here the low length byte comes first, the reverse of the SAM frame. A length field
            // of 4 makes a frame of 9 bytes.
            size_t len = buf[i + 4] | (size_t(buf[i + 5]) << 8);
            if (len < kBoardMinLen) continue;  // not a board frame after all
            total = len + 5;
        } else {
            continue;
        }
        // The first announced frame decides; a frame still arriving is waited for (a bogus
        // length is resolved by the quiet timer).
        if (i + total > buf.size()) return 0;
        if (frame_start) *frame_start = i;
        return i + total;
    }
    return 0;
}

bool open_raw_pair(RawPair *pair) {
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return false;
    char name[128];
    // From here on both descriptors are open, so a failure must close both; the caller owns them
    // only after true.
    if (ptsname_r(m, name, sizeof name) != 0) {
        close(m);
        close(s);
        return false;
    }
    set_cloexec(m);
    set_cloexec(s);
    // On Linux the master has no settings of its own: termios calls on it act on the slave.
    make_raw(s);
    // A non-blocking master lets serve read until nothing is left and lets write_all wait in poll,
    // where a stop can reach it.
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    pair->master = m;
    pair->slave = s;
    pair->slave_path = name;
    return true;
}

SimReader::SimReader(Options options) : options_(std::move(options)) {
    RawPair pair;
    if (!open_raw_pair(&pair)) return;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    nudge_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0 || nudge_ < 0) {
        close(pair.master);
        close(pair.slave);
        return;
    }
    master_ = pair.master;
    slave_ = pair.slave;
    slave_path_ = pair.slave_path;
    ready_ = true;
}

SimReader::SimReader(int line_fd, Options options) : options_(std::move(options)) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    nudge_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0 || nudge_ < 0 || line_fd < 0) {
        if (line_fd >= 0) close(line_fd);
        return;
    }
    set_cloexec(line_fd);
    fcntl(line_fd, F_SETFL, fcntl(line_fd, F_GETFL) | O_NONBLOCK);
    master_ = line_fd;
    ready_ = true;
}

SimReader::~SimReader() {
    stop();
    {
        std::lock_guard<std::mutex> lk(line_mu_);
        close_line();
    }
    if (wake_ >= 0) close(wake_);
    if (nudge_ >= 0) close(nudge_);
}

bool SimReader::ok() const { return ready_; }
const std::string &SimReader::slave_path() const { return slave_path_; }
int SimReader::master_fd() const { return master_; }

void SimReader::start() {
    std::lock_guard<std::mutex> tl(thread_mu_);
    if (!ok() || thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lk(line_mu_);
        // Set before the thread exists, so that a hang_up straight after start leaves the closing
        // to the thread.
        serving_ = true;
    }
    stop_req_ = false;
    thread_ = std::thread([this] { serve(); });
}

void SimReader::stop() {
    std::lock_guard<std::mutex> tl(thread_mu_);
    if (!thread_.joinable()) return;
    stop_req_ = true;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    // Must not be reached from the event callback: that runs on the serving thread, which cannot
    // join itself.
    thread_.join();
    stop_req_ = false;
    // Removes a wake-up the thread no longer read, so the next start begins with a quiet
    // descriptor.
    drain_wake();
}

Bytes SimReader::received() const {
    std::lock_guard<std::mutex> lk(rec_mu_);
    return received_;
}

std::vector<Bytes> SimReader::commands() const {
    std::lock_guard<std::mutex> lk(rec_mu_);
    return commands_;
}

size_t SimReader::answers_sent() const { return answers_sent_; }
uint64_t SimReader::last_answer_byte_ns() const { return last_answer_ns_; }
uint64_t SimReader::bytes_received() const { return bytes_received_; }
size_t SimReader::commands_seen() const { return commands_seen_; }
bool SimReader::hung_up() const { return hung_; }

// A command already being handled keeps the copy it took at its start; the new options apply from
// the next one.
void SimReader::set_options(const Options &options) {
    std::lock_guard<std::mutex> lk(opt_mu_);
    options_ = options;
}

Options SimReader::options() const {
    std::lock_guard<std::mutex> lk(opt_mu_);
    return options_;
}

void SimReader::hang_up() {
    std::unique_lock<std::mutex> lk(line_mu_);
    if (hung_ || !ok()) return;
    if (!serving_ || answering_) {
        close_line();
        return;
    }
    // The serving thread may be inside poll() on the master; let it close the descriptor itself
    // rather than pulling it from under its feet.
    hangup_req_ = true;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    line_cv_.wait(lk, [this] { return hung_ || !serving_; });
    close_line();
}

// The caller holds line_mu_. A repeated call is harmless, because the descriptors are swapped for
// -1 before they are closed.
void SimReader::close_line() {
    const int m = master_.exchange(-1);
    const int s = slave_;
    slave_ = -1;
    // State first: whoever notices the hang-up on the slave may ask hung_up() right away.
    if (ok()) hung_ = true;
    if (m >= 0) close(m);
    if (s >= 0) close(s);
    // Left set, the request would make interrupted() cut short all later pauses and writes.
    hangup_req_ = false;
    line_cv_.notify_all();
}

void SimReader::drain_wake() {
    uint64_t v;
    // The first read resets the event counter to 0 and the next one fails at once on the
    // non-blocking descriptor, which ends the loop.
    while (read(wake_, &v, sizeof v) > 0) {
    }
}

bool SimReader::interrupted() const { return stop_req_ || hangup_req_; }

bool SimReader::pause_ms(double ms) {
    // A fixed deadline keeps early wake-ups from stretching the pause; 2.5 ms becomes 2500000 ns.
    const uint64_t deadline = now_ns() + uint64_t(std::max(0.0, ms) * 1e6);
    for (;;) {
        if (interrupted()) return false;
        uint64_t now = now_ns();
        if (now >= deadline) return true;
        timespec left = to_timespec(deadline - now);
        pollfd p{wake_, POLLIN, 0};
        ppoll(&p, 1, &left, nullptr);
        // A readable wake descriptor only ever means stop or hang-up; the loop head sees it.
    }
}

// Runs the callback on the calling thread. `data` points into that caller's buffer, so a callback
// that wants the bytes later must copy them.
void SimReader::notify(ReaderEvent::Kind kind, const uint8_t *data, size_t size) {
    if (events_) events_(ReaderEvent{kind, now_ns(), data, size});
}

bool SimReader::write_all(const uint8_t *data, size_t size, ReaderEvent::Kind told) {
    const uint8_t *const from = data;
    const size_t whole = size;
    while (size > 0) {
        if (interrupted()) return false;
        const int m = master_;
        if (m < 0) return false;
        ssize_t n = write(m, data, size);
        if (n > 0) {
            // The kernel may take only part of the bytes, so the loop goes on with the rest.
            data += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // The slave's input queue is full (about 11.5 KiB): wait until the library reads.
        pollfd p[2] = {{m, POLLOUT, 0}, {wake_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return false;
    }
    // Told once, after the last byte was accepted, with the full range; an interrupted or failed
    // write is not told.
    notify(told, from, whole);
    return true;
}

bool SimReader::play(const std::vector<Piece> &pieces) {
    for (const Piece &p : pieces) {
        if (p.delay_ms > 0 && !pause_ms(p.delay_ms)) return false;
        if (!write_all(p.bytes.data(), p.bytes.size())) return false;
    }
    return true;
}

bool SimReader::play_paced(const Bytes &data, int chunk, double gap_ms) {
    const size_t step = size_t(std::max(1, chunk));
    const uint64_t gap_ns = uint64_t(std::max(0.0, gap_ms) * 1e6);
    const uint64_t t0 = now_ns();
    // Chunk i goes out at t0 + i * gap regardless of how long earlier writes took, so the pace
    // does not drift over a long answer.
    for (size_t off = 0, i = 0; off < data.size(); off += step, ++i) {
        // The pause before each piece ends at a stop or a hang-up, which come when asked.
        if (i > 0) {
            const uint64_t at = t0 + i * gap_ns;
            const uint64_t now = now_ns();
            if (!pause_ms(at > now ? double(at - now) / 1e6 : 0)) return false;
        }
        if (!write_all(data.data() + off, std::min(step, data.size() - off))) return false;
    }
    return true;
}

bool SimReader::line_at(uint32_t baud) const {
    // On Linux the master's settings are the slave's, the line the library configured.
    const uint32_t at = line_baud(master_);
    return at == 0 || at == baud;
}

void SimReader::handle_command(Bytes command, const Bytes &frame) {
    const Options o = options();
    events_ = o.on_event;
    ++commands_seen_;
    notify(ReaderEvent::Command, command.data(), command.size());
    auto keep = [&] {
        if (!o.record) return;
        std::lock_guard<std::mutex> lk(rec_mu_);
        commands_.push_back(command);
        rec_cv_.notify_all();
    };
    if (o.line_baud != 0 && !line_at(o.line_baud)) {
        // What a UART at another speed makes of an answer: framing errors, breaks and bytes
        // that begin no frame, about half as many as were sent.
        static const uint8_t kNoise[] = {0xF0, 0x00, 0xFE, 0x80, 0x78, 0xE0, 0x00, 0xFC};
        Bytes noise(std::max<size_t>(1, command.size() / 2));
        for (size_t i = 0; i < noise.size(); ++i) noise[i] = kNoise[i % sizeof kNoise];
        keep();
        write_all(noise.data(), noise.size(), ReaderEvent::Noise);
        return;
    }
    const EventSink tell = [this](const ReaderEvent &e) {
        if (e.kind == ReaderEvent::Mismatch) ++mismatches_;
        if (events_) events_(e);
    };
    const Reply reply = answer_of(Heard{command, frame, o, tell});
    keep();
    bool done = false;
    switch (reply.kind) {
        case Reply::Play:
            done = play(reply.pieces);
            break;
        case Reply::Paced:
            done = !reply.pieces.empty() &&
                   play_paced(reply.pieces[0].bytes, reply.paced_chunk, reply.paced_gap_ms);
            break;
        case Reply::HangUp:
            drop_line();
            break;
        case Reply::Stall:
            stalled_ = true;
            break;
        case Reply::Silence:
            break;
    }
    if (done) {
        last_answer_ns_ = now_ns();
        ++answers_sent_;
    }
}

Reply SimReader::answer_of(const Heard &heard) {
    {
        std::lock_guard<std::mutex> lk(line_mu_);
        answering_ = true;
    }
    Reply reply = responder()->answer(heard);
    std::lock_guard<std::mutex> lk(line_mu_);
    answering_ = false;
    return reply;
}

void SimReader::drop_line() {
    {
        std::lock_guard<std::mutex> lk(line_mu_);
        close_line();
    }
    // Told after the lock is released, so a callback that calls hang_up finds the line hung up
    // instead of blocking on line_mu_.
    notify(ReaderEvent::HungUp, nullptr, 0);
}

std::shared_ptr<Responder> SimReader::responder() const {
    std::lock_guard<std::mutex> lk(responder_mu_);
    return responder_;
}

void SimReader::respond(std::shared_ptr<Responder> responder) {
    std::lock_guard<std::mutex> lk(responder_mu_);
    responder_ = std::move(responder);
}

void SimReader::enqueue(Reply reply) {
    const bool stall = reply.kind == Reply::Stall;
    queue_->push(std::move(reply));
    if (stall && nudge_ >= 0) {
        const uint64_t one = 1;
        (void)!write(nudge_, &one, sizeof one);
    }
}

void SimReader::replay(std::vector<RecordedExchange> exchanges, OnMismatch on_mismatch,
                       Match match) {
    respond(std::make_shared<ReplayResponder>(std::move(exchanges), on_mismatch, match));
}

size_t SimReader::mismatches() const { return mismatches_; }
bool SimReader::stalled() const { return stalled_; }

bool SimReader::check_stall() {
    if (!stalled_ && responder()->stalls_now()) stalled_ = true;
    return stalled_;
}

// Hands out recorded commands in order through an index, so commands() still returns them all. A
// timeout of 0 only looks, a negative one waits without limit, and commands that came while
// `record` was off are not seen.
bool SimReader::take_command(Bytes *command, int timeout_ms) {
    std::unique_lock<std::mutex> lk(rec_mu_);
    auto ready = [this] { return commands_taken_ < commands_.size(); };
    if (timeout_ms < 0) {
        rec_cv_.wait(lk, ready);
    } else if (!rec_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready)) {
        return false;
    }
    *command = commands_[commands_taken_++];
    return true;
}

void SimReader::serve() {
    Bytes pending;  // bytes received since the last answer
    uint64_t last_rx_ns = 0;
    uint8_t buf[4096];
    for (;;) {
        if (stop_req_) break;
        if (hangup_req_) {
            std::lock_guard<std::mutex> lk(line_mu_);
            close_line();
            pending.clear();
        }
        const int m = master_;
        int quiet_ms;
        bool record;
        {
            std::lock_guard<std::mutex> lk(opt_mu_);
            quiet_ms = std::max(0, options_.quiet_ms);
            record = options_.record;
        }

        // A stalled reader takes nothing more from the line: only stop() or a hang-up is left.
        const bool taking = m >= 0 && !check_stall();
        int timeout = -1;
        if (taking && !pending.empty()) {
            const uint64_t due = last_rx_ns + uint64_t(quiet_ms) * 1000000ull;
            const uint64_t now = now_ns();
            timeout = now >= due ? 0 : int((due - now + 999999) / 1000000);
        }
        pollfd p[3] = {{wake_, POLLIN, 0}, {nudge_, POLLIN, 0}, {m, POLLIN, 0}};
        const int n = poll(p, taking ? 3 : 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents) drain_wake();
        if (p[1].revents) {
            uint64_t v;
            (void)!read(nudge_, &v, sizeof v);
        }
        // Line gone or stalled; and a stall queued while the app was sending takes effect
        // before the bytes are read.
        if (!taking || check_stall()) continue;

        if (n == 0) {
            // Quiet for quiet_ms: whatever arrived is one command.
            Bytes command;
            command.swap(pending);
            handle_command(command, command);
            last_rx_ns = now_ns();
            continue;
        }
        if (!(p[2].revents & (POLLIN | POLLHUP | POLLERR))) continue;

        bool got = false;
        for (;;) {
            ssize_t r = read(m, buf, sizeof buf);
            if (r > 0) {
                got = true;
                pending.insert(pending.end(), buf, buf + r);
                bytes_received_ += uint64_t(r);
                if (record) {
                    std::lock_guard<std::mutex> lk(rec_mu_);
                    received_.insert(received_.end(), buf, buf + r);
                }
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            break;
        }
        if (!got) {
            // Hang-up or error on the master without data. With our own slave descriptor open
            // this does not happen; if it ever does, back off instead of spinning on poll().
            pause_ms(10);
            continue;
        }
        last_rx_ns = now_ns();

        size_t start = 0;
        size_t end;
        while (!interrupted() && (end = complete_frame_end(pending, &start)) != 0) {
            Bytes command(pending.begin(), pending.begin() + long(end));
            Bytes frame(pending.begin() + long(start), pending.begin() + long(end));
            pending.erase(pending.begin(), pending.begin() + long(end));
            handle_command(std::move(command), frame);
            if (master_ < 0) break;
            // Restart the quiet timer: anything left over has been waiting behind the answer.
            last_rx_ns = now_ns();
        }
    }
    std::lock_guard<std::mutex> lk(line_mu_);
    serving_ = false;
    line_cv_.notify_all();
}

}  // namespace sim
