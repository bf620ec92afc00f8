// Helpers shared by the port and exchange tests: a pseudo-terminal the test drives by hand
// (optionally in packet mode, so the library's flush requests become visible on the master),
// guarded buffers, clocks, signal storms and descriptor counting.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_reader.h"
#include "tests/guarded_region.h"

namespace zrtest {

// How far past its limit, the default or a custom one, a timed call may end, whatever the peer
// does: the slack of a loaded 2-core machine, far below the seconds a forgotten limit takes.
constexpr double kLimitSlack = 0.5;

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string &text);
Bytes cat(Bytes a, const Bytes &b);
// Body bytes 0, 7, 14, ... (mod 256), so misplaced bytes show.
Bytes pattern_bytes(size_t n, uint8_t seed = 1);
std::string hex(const Bytes &b, size_t max = 64);

// A security-module frame of `total` bytes (header included) whose body is pattern_bytes.
Bytes frame_of_total(size_t total, uint8_t seed = 3);

// Simulated reader set-ups, each from one copy of the simulated reader's defaults: a scenario, an
// answer in one write, or an answer played as the script's pieces.
sim::Options with_mode(sim::Mode mode);
sim::Options answering(const Bytes &answer);
sim::Options scripted(std::vector<sim::Piece> script);

double mono_s();        // monotonic clock, seconds
double thread_cpu_s();  // CPU time of the calling thread, seconds

// The line gone in the middle of a call: the hang-up comes this long into the call, and the
// call must use less CPU time than kAtOnceCpuS. A call that spun until the hang-up would use
// about kHangUpAfterMs of it, several times the bound; one that waits as it should takes a few
// milliseconds, and the bound leaves room for a slow machine or an emulator translating the
// library's code on its first use.
constexpr int kHangUpAfterMs = 500;
constexpr double kAtOnceCpuS = 0.15;

// Entries of /proc/self/fd: the number of descriptors this process has open.
int open_descriptor_count();

// While it lives, the calling thread works without CAP_SYS_ADMIN in its effective set, as an
// app does: a process that has it (root) passes a line's TIOCEXCL. The capability stays
// permitted and is raised again at the end. ok() is false when the capabilities cannot be
// read or changed.
class WithoutSysAdmin {
  public:
    WithoutSysAdmin();
    ~WithoutSysAdmin();
    WithoutSysAdmin(const WithoutSysAdmin &) = delete;
    WithoutSysAdmin &operator=(const WithoutSysAdmin &) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
    bool had_ = false;
};

// A pty pair whose master the test reads and writes itself. The pair keeps a slave descriptor of
// its own, so the library opening and closing the slave path never hangs the line up.
class RawPty {
  public:
    // In packet mode the master also reports the slave's input and output flushes.
    explicit RawPty(bool packet = false);
    ~RawPty();
    RawPty(const RawPty &) = delete;
    RawPty &operator=(const RawPty &) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string &path() const { return path_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    // Writes to the master: bytes the library will find on its input.
    bool feed(const Bytes &bytes);
    // Reads from the master what the library wrote, until `want` bytes came or `timeout_ms`
    // passed (want 0: everything that comes within the time). Safe from one thread at a time.
    Bytes collect(size_t want, int timeout_ms);
    // Reads at most `max` bytes that are there within `timeout_ms`.
    Bytes read_some(size_t max, int timeout_ms);

    // Packet mode: TIOCPKT_FLUSHREAD / TIOCPKT_FLUSHWRITE bits seen by the reads so far. Reads
    // `settle_ms` more from the master first (data read meanwhile goes to the returned count).
    int flushes_seen(int settle_ms = 50, size_t *data_bytes = nullptr);

    // Closes the master and the pair's own slave: the line is gone for whoever still holds it.
    void hang_up();

  private:
    int master_ = -1;
    int slave_ = -1;
    bool packet_ = false;
    std::string path_;
    std::atomic<int> flush_bits_{0};
};

// Bytes waiting on a descriptor's input (FIONREAD), -1 on failure.
int input_waiting(int fd);
// Waits (bounded) until at least `n` bytes wait on `fd`'s input; false on time-out.
bool wait_input_queued(int fd, size_t n, int timeout_ms);

// A caller buffer of exactly `capacity` bytes that ends right before an inaccessible page (a
// write past its end faults, or makes the system call fail), filled with a marker beforehand
// so the test can tell which bytes the library wrote.
class Guarded {
  public:
    static constexpr uint8_t kMark = 0xC5;
    explicit Guarded(size_t capacity);
    bool ok() const { return data_ != nullptr; }
    uint8_t *data() { return data_; }
    size_t capacity() const { return capacity_; }
    Bytes prefix(size_t n) const;
    // Bytes from `from` up to the capacity still hold the marker.
    bool untouched_from(size_t from) const;

  private:
    size_t capacity_;
    zrtest::GuardedRegion region_;
    uint8_t *data_ = nullptr;
};

// Plays pieces into a master descriptor on a thread: wait delay, write, next.
struct Piece {
    Bytes bytes;
    int delay_ms;
};
class Player {
  public:
    Player(int master, std::vector<Piece> pieces);
    ~Player();  // waits for the rest (each piece is bounded)
    void join();

  private:
    std::thread thread_;
};

// Sends SIGUSR1 to the constructing thread every `every_ms` until destroyed, so its waits and
// reads keep being interrupted. Without `restart` the handler is installed without SA_RESTART
// (interrupted calls fail with EINTR); with it, the kernel restarts what it can, and a read
// that had already taken bytes returns them short.
class Interrupter {
  public:
    explicit Interrupter(int every_ms, bool restart = false);
    ~Interrupter();
    int delivered() const;
    // The fewest signals that show the storm was on: one, once a signal has been asked for
    // since it began. A loaded or emulated machine delivers far fewer than asked; a call under
    // test that ended at once sees none.
    int least_expected() const;

  private:
    struct sigaction old_ {};
    int every_ms_;
    double started_s_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// Moves the lowest free descriptors above `floor` by filling the ones below with duplicates
// of /dev/null (raising the soft limit when needed). false when the limit does not allow it.
class LowDescriptorsTaken {
  public:
    explicit LowDescriptorsTaken(int floor);
    ~LowDescriptorsTaken();
    bool ok() const { return ok_; }

  private:
    std::vector<int> fds_;
    bool ok_ = false;
};

}  // namespace zrtest
