/*
 * Builds the byte patterns and simulated-reader options the tests use, and drives the master side
 * of a pseudo-terminal under time bounds. The waits here work alike: an end time is taken from the
 * monotonic clock, and short polls or sleeps repeat until the work is done or that time has
 * passed. RawPty reads go through read_some, which also gathers packet-mode status bits for
 * flushes_seen. The remaining classes change something on construction (a signal handler, the
 * descriptor table, a capability) and undo it in their destructors, so their scope decides how
 * long the change lasts.
 */
#include "tests/serial_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "sim/sim_reader.h"

namespace zrtest {

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Seed 1 gives 1, 8, 15 and so on, modulo 256. As 7 is odd, the sequence repeats only after 256
// bytes, so a shift by less than that changes the content.
Bytes pattern_bytes(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

std::string hex(const Bytes &b, size_t max) {
    std::string s;
    char tmp[4];
    for (size_t i = 0; i < b.size() && i < max; ++i) {
        snprintf(tmp, sizeof tmp, "%02x ", b[i]);
        s += tmp;
    }
    if (b.size() > max) s += "... (" + std::to_string(b.size()) + " bytes)";
    return s;
}

// The 7 bytes taken off are the frame's share around the body: a total of 10 leaves the body 3,
// 10, 17 with the default seed. The total must be at least 7, as the unsigned subtraction would
// wrap below that.
Bytes frame_of_total(size_t total, uint8_t seed) {
    return sim::SimReader::sam_frame(pattern_bytes(total - 7, seed));
}

sim::Options with_mode(sim::Mode mode) {
    static const sim::Options defaults;
    sim::Options o = defaults;
    o.mode = mode;
    return o;
}

sim::Options answering(const Bytes &answer) {
    sim::Options o = with_mode(sim::Mode::Answer);
    o.answer = answer;
    return o;
}

sim::Options scripted(std::vector<sim::Piece> script) {
    sim::Options o = with_mode(sim::Mode::Answer);
    o.script = std::move(script);
    return o;
}

static double clock_s(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double mono_s() { return clock_s(CLOCK_MONOTONIC); }
double thread_cpu_s() { return clock_s(CLOCK_THREAD_CPUTIME_ID); }

int open_descriptor_count() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        // Skips the "." and ".." entries; the others are named by descriptor number.
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory stream's own descriptor
}

// ---- RawPty ---------------------------------------------------------------------------------

RawPty::RawPty(bool packet) : packet_(packet) {
    sim::RawPair pair;
    if (!sim::open_raw_pair(&pair)) return;
    if (packet) {
        int one = 1;
        if (ioctl(pair.master, TIOCPKT, &one) != 0) {
            close(pair.master);
            close(pair.slave);
            return;
        }
    }
    master_ = pair.master;
    slave_ = pair.slave;
    path_ = pair.slave_path;
}

RawPty::~RawPty() { hang_up(); }

void RawPty::hang_up() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    // Resetting to -1 makes a second call harmless, which matters because the destructor calls
    // this again after a test has hung up.
    master_ = slave_ = -1;
}

bool RawPty::feed(const Bytes &bytes) {
    size_t off = 0;
    const double end = mono_s() + 5;
    while (off < bytes.size()) {
        ssize_t n = write(master_, bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (mono_s() > end) return false;
        // The wait is kept to 100 ms so that the five-second bound is looked at again even if no
        // room ever appears.
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 100);
    }
    return true;
}

// With a nonzero max this returns after the first read that brings data, even if short; with 0 it
// keeps reading until the time is over or the line ends.
Bytes RawPty::read_some(size_t max, int timeout_ms) {
    Bytes out;
    const double end = mono_s() + timeout_ms / 1000.0;
    uint8_t buf[8192];
    while (out.size() < max || max == 0) {
        const double left = end - mono_s();
        if (left <= 0 || master_ < 0) break;
        pollfd p{master_, POLLIN, 0};
        // Rounds up: 0.4 ms left would otherwise become a zero timeout and the loop would spin
        // until the end time.
        int r = poll(&p, 1, int(left * 1000) + 1);
        if (r <= 0) {
            if (r < 0 && errno != EINTR) break;
            continue;
        }
        // One byte of the buffer is held back for the status byte that packet mode puts in front
        // of each read, so at most 8191 data bytes are asked for.
        size_t ask = max == 0 ? sizeof buf - 1 : std::min(sizeof buf - 1, max - out.size());
        ssize_t n = read(master_, buf, ask + (packet_ ? 1 : 0));
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            break;
        }
        if (packet_) {
            // A nonzero status byte marks a control packet, which carries no line data. Its bits
            // are accumulated, and the wait goes on.
            if (buf[0] != TIOCPKT_DATA) {
                flush_bits_ |= buf[0];
                continue;
            }
            out.insert(out.end(), buf + 1, buf + n);
        } else {
            out.insert(out.end(), buf, buf + n);
        }
        if (max != 0) break;  // whatever was there: the caller decides what to do next
    }
    return out;
}

Bytes RawPty::collect(size_t want, int timeout_ms) {
    Bytes out;
    const double end = mono_s() + timeout_ms / 1000.0;
    while (want == 0 || out.size() < want) {
        const double left = end - mono_s();
        if (left <= 0) break;
        Bytes got = read_some(want == 0 ? 0 : want - out.size(), int(left * 1000) + 1);
        // An empty result does not end the wait while time is left; only the count or the end time
        // does.
        if (got.empty() && want != 0) continue;
        out = cat(out, got);
        if (want == 0) break;
    }
    return out;
}

// The bits add up over the object's life and are not cleared here. Other packet-mode status bits
// can be among them, so callers mask the one they want.
int RawPty::flushes_seen(int settle_ms, size_t *data_bytes) {
    Bytes rest = collect(0, settle_ms);
    if (data_bytes) *data_bytes = rest.size();
    return flush_bits_;
}

int input_waiting(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) return -1;
    return n;
}

bool wait_input_queued(int fd, size_t n, int timeout_ms) {
    // The pty moves input to the line discipline on a kernel worker: no event tells when a given
    // count is there, so look again every millisecond, within the bound.
    const double end = mono_s() + timeout_ms / 1000.0;
    for (;;) {
        int w = input_waiting(fd);
        // The sign is tested first because -1 converted to size_t would exceed any count and pass
        // as success.
        if (w >= 0 && size_t(w) >= n) return true;
        if (mono_s() > end) return false;
        timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

// ---- Guarded --------------------------------------------------------------------------------

Guarded::Guarded(size_t capacity) : capacity_(capacity), region_(capacity) {
    if (!region_.ok()) {
        fprintf(stderr, "cannot map a guarded buffer of %zu bytes\n", capacity);
        abort();
    }
    // Taking the tail of the region puts the buffer's last byte right against the inaccessible
    // page.
    data_ = region_.tail(capacity);
    memset(data_, kMark, capacity);
}

Bytes Guarded::prefix(size_t n) const { return Bytes(data_, data_ + std::min(n, capacity_)); }

// The start must not exceed the capacity, or the range would begin past its own end.
bool Guarded::untouched_from(size_t from) const {
    return std::all_of(data_ + from, data_ + capacity_, [](uint8_t b) { return b == kMark; });
}

// ---- Player ---------------------------------------------------------------------------------

Player::Player(int master, std::vector<Piece> pieces)
    : thread_([master, pieces = std::move(pieces)] {
          for (const Piece &p : pieces) {
              if (p.delay_ms > 0) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(p.delay_ms));
              }
              size_t off = 0;
              const double end = mono_s() + 5;
              while (off < p.bytes.size() && mono_s() < end) {
                  ssize_t n = write(master, p.bytes.data() + off, p.bytes.size() - off);
                  if (n > 0) {
                      off += size_t(n);
                  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                      return;
                  } else {
                      pollfd q{master, POLLOUT, 0};
                      poll(&q, 1, 50);
                  }
              }
          }
      }) {}

Player::~Player() { join(); }

void Player::join() {
    if (thread_.joinable()) thread_.join();
}

// ---- Interrupter ----------------------------------------------------------------------------

namespace {
// A signal handler gets no object pointer, so the count is global. Each new Interrupter resets it,
// so two alive at once would disturb each other's numbers.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

Interrupter::Interrupter(int every_ms, bool restart) : every_ms_(every_ms), started_s_(mono_s()) {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = restart ? SA_RESTART : 0;
    // The handler has to be in place before the thread starts, since the default action of SIGUSR1
    // ends the process.
    sigaction(SIGUSR1, &sa, &old_);
    g_signals = 0;
    const pthread_t target = pthread_self();
    thread_ = std::thread([this, target, every_ms] {
        std::unique_lock<std::mutex> lk(mu_);
        // wait_for gives false when the period passes without a stop request, which is the moment
        // to send; once stop_ is set it gives true and the thread ends.
        while (!cv_.wait_for(lk, std::chrono::milliseconds(every_ms), [this] { return stop_; })) {
            pthread_kill(target, SIGUSR1);
        }
    });
}

Interrupter::~Interrupter() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    // Joining comes before the old action is restored, so that no signal is sent once the counting
    // handler is gone.
    thread_.join();
    sigaction(SIGUSR1, &old_, nullptr);
}

int Interrupter::delivered() const { return g_signals.load(); }

int Interrupter::least_expected() const {
    // The storm's thread may be left unscheduled for most of a call on a loaded 2-core machine
    // (an eighth of the signals asked for was seen not to arrive): what holds however it is
    // scheduled is that the call ran long enough for one to come.
    const int asked = int((mono_s() - started_s_) * 1000 / every_ms_);
    return asked > 0 ? 1 : 0;
}

// ---- LowDescriptorsTaken --------------------------------------------------------------------

LowDescriptorsTaken::LowDescriptorsTaken(int floor) {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    // A floor of 1100 asks for a limit of 1164, which leaves room above the filled range for the
    // descriptors the test itself opens.
    const rlim_t need = rlim_t(floor) + 64;
    if (rl.rlim_cur < need) {
        if (rl.rlim_max < need) return;
        rl.rlim_cur = need;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return;
    fds_.push_back(null_fd);
    for (;;) {
        int fd = fcntl(null_fd, F_DUPFD_CLOEXEC, 0);  // the lowest free descriptor
        if (fd < 0) return;
        fds_.push_back(fd);
        // Each duplicate takes the lowest free number, so once one reaches floor - 1 everything
        // below is in use and the next open lands at floor or higher.
        if (fd >= floor - 1) break;
    }
    ok_ = true;
}

LowDescriptorsTaken::~LowDescriptorsTaken() {
    for (int fd : fds_) close(fd);
}

namespace {

// The thread's capability sets (the raw calls: no library needed on a bare machine).
struct Capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    bool read() { return syscall(SYS_capget, &header, data) == 0; }
    bool write() { return syscall(SYS_capset, &header, data) == 0; }
    static constexpr unsigned kWord = CAP_SYS_ADMIN / 32;
    static constexpr uint32_t kBit = 1u << (CAP_SYS_ADMIN % 32);
};

}  // namespace

WithoutSysAdmin::WithoutSysAdmin() {
    Capabilities c;
    if (!c.read()) return;
    // Remembered before the bit is cleared, so that the destructor does not raise a capability the
    // thread never had in effect.
    had_ = (c.data[Capabilities::kWord].effective & Capabilities::kBit) != 0;
    c.data[Capabilities::kWord].effective &= ~Capabilities::kBit;
    ok_ = c.write();
}

// Reads the sets afresh and changes just the one bit, keeping other changes made meanwhile. It
// must run on the thread that constructed the object, because capabilities belong to a thread.
WithoutSysAdmin::~WithoutSysAdmin() {
    Capabilities c;
    if (!ok_ || !had_ || !c.read()) return;
    c.data[Capabilities::kWord].effective |= Capabilities::kBit;
    (void)c.write();
}

}  // namespace zrtest
