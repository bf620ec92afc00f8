// monitor: a pass-through between an application and the real device. The application opens a
// pseudo-terminal (reached through a symbolic link); the device is opened and configured as
// zr_open does. Bytes go both ways unchanged, and every chunk is logged with the time of day,
// with the frames in it taken apart.
#include "tools/monitor_command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "frames/frame_split.h"
#include "serial/deadline.h"
#include "serial/port_open.h"
#include "serial/recording_writer.h"
#include "sim/sim_reader.h"
#include "tools/frame_text.h"
#include "tools/stop_signals.h"
#include "tools/tool_output.h"

namespace tool {

namespace {

constexpr int64_t kFrameQuietNs = 500000000;  // bytes this long without a whole frame are stale
constexpr size_t kPendingLimit = 70000;       // more than any frame can hold

// One direction of the pass-through: where bytes come from and go to, and the bytes seen
// since the last whole frame.
struct Direction {
    const char *label;
    zr::ChunkDirection recorded_as;
    int from;
    int to;
    Bytes pending;
    int64_t last_ns = 0;
    uint64_t total = 0;
    uint64_t frames = 0;  // whole frames seen
};

// The log, on standard output or in its own file: a standard output that fails ends the
// monitor at once.
void flush_log(FILE *log) {
    if (log == stdout) {
        flush_output();
    } else {
        fflush(log);
    }
}

class Monitor {
  public:
    Monitor(FILE *log, int stop_fd, zr::RecordingWriter *recording)
        : log_(log), stop_fd_(stop_fd), recording_(recording) {}

    // Moves what is waiting on `d.from` to `d.to`. False when the source is gone (*why says
    // how) or the sink cannot take it.
    bool forward(Direction &d, std::string *why);

  private:
    void log_chunk(Direction &d, const uint8_t *data, size_t n);
    void log_frames(Direction &d);
    bool write_all(int fd, const uint8_t *data, size_t n, std::string *why);

    FILE *log_;
    int stop_fd_;
    zr::RecordingWriter *recording_;
};

void Monitor::log_chunk(Direction &d, const uint8_t *data, size_t n) {
    fprintf(log_, "%s  %s  %s\n%s", clock_text().c_str(), d.label, byte_count(n).c_str(),
            hex_dump(data, n, d.total, kDumpIndent).c_str());
}

// Frames are cut out of the run of bytes by their length fields; bytes before a frame, and
// bytes that made no whole frame before a pause, are logged as such.
void Monitor::log_frames(Direction &d) {
    size_t start = 0;
    size_t end;
    while ((end = zr::frame_end_in_run(d.pending.data(), d.pending.size(), &start)) != 0) {
        if (start > 0) {
            fprintf(log_, "%s%s before the frame: %s\n", kDumpIndent.c_str(),
                    byte_count(start).c_str(), spaced_hex(d.pending.data(), start).c_str());
        }
        fputs(frame_block(d.pending.data() + start, end - start, kDumpIndent).c_str(), log_);
        ++d.frames;
        d.pending.erase(d.pending.begin(), d.pending.begin() + long(end));
    }
}

bool Monitor::forward(Direction &d, std::string *why) {
    uint8_t buf[4096];
    const ssize_t n = read(d.from, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) {
        *why = n == 0 ? "end of file" : strerror(errno);
        return false;
    }
    const int64_t now = zr::monotonic_ns();
    if (!d.pending.empty() &&
        (now - d.last_ns > kFrameQuietNs || d.pending.size() > kPendingLimit)) {
        fprintf(log_, "%s  %s  %s made no whole frame: %s\n", clock_text().c_str(), d.label,
                byte_count(d.pending.size()).c_str(),
                spaced_hex(d.pending.data(), d.pending.size()).c_str());
        d.pending.clear();
    }
    d.last_ns = now;
    // Each chunk written at once: a monitor that is stopped leaves a whole file.
    recording_->add(now, d.recorded_as, buf, size_t(n));
    recording_->flush();
    log_chunk(d, buf, size_t(n));
    d.total += uint64_t(n);
    d.pending.insert(d.pending.end(), buf, buf + n);
    log_frames(d);
    flush_log(log_);
    return write_all(d.to, buf, size_t(n), why);
}

// Both descriptors are non-blocking; a sink that is full is waited for, and so is a stop.
bool Monitor::write_all(int fd, const uint8_t *data, size_t n, std::string *why) {
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w > 0) {
            data += w;
            n -= size_t(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            *why = strerror(errno);
            return false;
        }
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) {
            *why = strerror(errno);
            return false;
        }
        if (p[1].revents) {
            *why = "stopped";
            return false;
        }
    }
    return true;
}

int cmd_monitor(const Parsed &parsed) {
    const char *name = "monitor";
    const std::string *link = parsed.value("--link");
    if (link == nullptr || link->empty()) {
        return refuse(name, "needs --link PATH: the path the application is to open");
    }
    const std::string &device = parsed.operands[0];
    if (device.empty()) return refuse(name, "empty DEVICE path");
    LineChoice line;
    std::string error;
    if (!read_line_choice(parsed, &line, &error)) return refuse(name, error);

    FILE *log = stdout;
    if (const std::string *file = parsed.value("--log")) {
        log = fopen(file->c_str(), "we");
        if (log == nullptr) return fail(name, "cannot write " + *file + ": " + strerror(errno));
    }
    StopSignals stop(StopSignals::Ignored::Stop);
    if (!stop.ok()) {
        return fail(name, std::string("cannot take the stop signals: ") + strerror(stop.error()));
    }
    const int sfd = stop.fd();

    // The device side, configured as zr_open configures it, but non-blocking: the monitor
    // waits in poll and must never sleep inside a read or a write.
    std::string why;
    OpenLine opened;
    if (!opened.open(device, line, O_NONBLOCK, &why)) {
        return fail(name, "cannot open " + device + " as a serial line: " + why);
    }
    zr::RecordingWriter recording;
    if (const std::string *file = parsed.value("--record")) {
        std::string refused;
        if (!open_recording(recording, *file, opened.fd(), log == stdout ? -1 : fileno(log),
                            &refused)) {
            opened.close();
            if (log != stdout) fclose(log);
            return fail(name, refused);
        }
    }
    // The application's side. The pair keeps a slave descriptor of its own, so the
    // application may open and close the link as often as it likes.
    sim::RawPair app;
    if (!sim::open_raw_pair(&app)) {
        opened.close();
        return fail(name, std::string("cannot create a pseudo-terminal: ") + strerror(errno));
    }
    if (symlink(app.slave_path.c_str(), link->c_str()) != 0) {
        const int err = errno;
        opened.close();
        close(app.master);
        close(app.slave);
        return fail(name, "cannot create the link " + *link + ": " + strerror(err));
    }
    // A standard output that fails ends the monitor at once; the link goes with it.
    const OutputCleanup remove_link(remove_path, const_cast<char *>(link->c_str()));
    printf("link: %s -> %s, for the application\n", link->c_str(), app.slave_path.c_str());
    if (line.asked) {
        printf("device: %s, at %u baud%s\n", device.c_str(), unsigned(line.options.baud),
               line.options.exclusive ? ", held exclusively" : "");
    } else {
        printf("device: %s, configured as zr_open does\n", device.c_str());
    }
    printf("Ctrl-C stops it and removes the link.\n");
    flush_output();
    fprintf(log, "%s  monitoring: the application opens %s (%s), the device is %s\n",
            clock_text().c_str(), link->c_str(), app.slave_path.c_str(), device.c_str());
    flush_log(log);

    Monitor monitor(log, sfd, &recording);
    Direction to_device{
        "app > device", zr::ChunkDirection::AppToReader, app.master, opened.fd(), {}, 0, 0, 0};
    Direction to_app{
        "device > app", zr::ChunkDirection::ReaderToApp, opened.fd(), app.master, {}, 0, 0, 0};
    int status = kDone;
    for (;;) {
        pollfd p[3] = {{sfd, POLLIN, 0}, {app.master, POLLIN, 0}, {opened.fd(), POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            why = strerror(errno);
            status = kFailed;
            break;
        }
        if (p[0].revents) break;  // SIGINT, SIGTERM or SIGHUP
        if (p[2].revents && !monitor.forward(to_app, &why)) {
            if (why != "stopped") {
                fprintf(log, "%s  the device is gone: %s\n", clock_text().c_str(), why.c_str());
                status = kFailed;
            }
            break;
        }
        if (p[1].revents && !monitor.forward(to_device, &why)) {
            if (why != "stopped") {
                fprintf(log, "%s  the application side failed: %s\n", clock_text().c_str(),
                        why.c_str());
                status = kFailed;
            }
            break;
        }
    }
    // A command that got no whole answer: another holder of the device may have taken it.
    if (to_device.frames > to_app.frames) {
        std::string notes = holder_notes(device, opened.fd());
        for (size_t at = 0, end; (end = notes.find('\n', at)) != std::string::npos; at = end + 1) {
            fprintf(log, "%s  %s\n", clock_text().c_str(), notes.substr(at, end - at).c_str());
        }
    }
    unlink(link->c_str());
    opened.close();
    close(app.master);
    close(app.slave);
    fprintf(log, "%s  stopped: %llu bytes app > device, %llu bytes device > app\n",
            clock_text().c_str(), static_cast<unsigned long long>(to_device.total),
            static_cast<unsigned long long>(to_app.total));
    if (log != stdout) fclose(log);
    if (const char *stopped = recording.stopped()) {
        fail(name, std::string("the recording is incomplete: ") + stopped);
        status = kFailed;
    }
    if (status != kDone && !why.empty()) fail(name, "stopped: " + why);
    printf("stopped: the link %s is removed\n", link->c_str());
    return status;
}

}  // namespace

const Command kMonitorCommand = {
    "monitor",
    "monitor DEVICE --link PATH [--log FILE] [--record FILE] [--speed BAUD] [--exclusive]",
    "pass an application's traffic through to DEVICE, logging it",
    "A pass-through between an application and the device: it creates a pseudo-terminal for\n"
    "the application, reached through the symbolic link PATH, and opens DEVICE configured as\n"
    "zr_open configures it (115200 baud, 8N1, raw). Point the application at PATH: every\n"
    "byte goes both ways unchanged, and every chunk is logged with the time of day, its\n"
    "direction and an offset hex dump, with the security-module and board frames in it\n"
    "taken apart field by field. Ctrl-C (or SIGTERM) stops it and removes the link.\n"
    "\n"
    "options:\n"
    "  --link PATH     the symbolic link to create for the application (required)\n"
    "  --log FILE      write the log to FILE instead of standard output\n"
    "  --record FILE   also write the traffic to FILE as a recording, which\n"
    "                  'idcard sim replay FILE' and the Java test kit serve "
    "again\n" IDCARD_SPEED_HELP IDCARD_EXCLUSIVE_HELP
    "\n"
    "Exit status 0 when stopped, 1 when the device went away or could not be opened.\n"
    "\n"
    "example: idcard monitor /dev/ttyS3 --link /tmp/reader --log reader.log\n",
    {{"--link", true}, {"--log", true}, {"--record", true}, kSpeedOption, kExclusiveOption},
    {1, 1, "a DEVICE"},
    cmd_monitor};

}  // namespace tool
