// send: writes the bytes as given through the library's timed send (no framing checked), then
// shows every chunk that arrives within the wait, with its time and an offset hex dump, through
// the core's one wait-and-transfer loop.
#include "tools/send_command.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "idcarduart.h"
#include "serial/deadline.h"
#include "serial/send.h"
#include "serial/transfer.h"
#include "serial/wire_observer.h"
#include "tools/exchange_trace.h"
#include "tools/exchange_watch.h"
#include "tools/frame_text.h"
#include "tools/tool_output.h"

namespace tool {

namespace {

// Takes whatever arrives, until the wait is over.
struct CollectPlan {
    static constexpr zr::Dir kDir = zr::Dir::Read;
    uint8_t buf[4096];
    // The same buffer is offered for each read, so a new chunk overwrites the one before. The
    // bytes are shown through the observer and not from here, so the plan need not keep them.
    zr::ReadAsk next() { return zr::ReadAsk::take(buf, sizeof buf); }
    // With More as the constant answer, the transfer is left to end by its deadline or by the loss
    // of the line.
    zr::Step moved(const uint8_t *, size_t) { return zr::Step::More; }
    void drained(size_t) {}
    size_t wake_at() const { return 1; }
};

// Prints each chunk on the wire as the core reports it.
struct Printer {
    bool trace;
    // Subtracted from each event's time, so it must come from the same clock as the events;
    // cmd_send takes it just before the send.
    int64_t t0;
    // Running totals for each direction, used as the offset of the next dump: after chunks of 5
    // and 3 bytes in, the second dump starts at 5 and in is 8. cmd_send reads in at the end as the
    // number of bytes received.
    size_t out = 0, in = 0;

    // The observer holds a plain function and a context pointer, so this static method casts the
    // context back to its Printer.
    static void on_wire(void *context, const zr::WireEvent &e) {
        static_cast<Printer *>(context)->event(e);
    }
    void event(const zr::WireEvent &e) {
        if (e.kind == zr::WireEventKind::Read) {
            // Reads are shown with or without --trace. Writes that are not shown are not counted
            // either, so out then stays 0.
            chunk("< " + byte_count(e.size) + " in", e, in);
        } else if (e.kind == zr::WireEventKind::Write && trace) {
            chunk("> " + byte_count(e.size) + " out", e, out);
        } else {
            return;
        }
    }
    void chunk(const std::string &what, const zr::WireEvent &e, size_t &offset) {
        printf("%s  %s\n%s", trace_time(e.ns - t0).c_str(), what.c_str(),
               hex_dump(e.data, e.size, offset, kDumpIndent).c_str());
        flush_output();
        offset += e.size;
    }
};

// The send's watch: no progress line, and nothing to report on a stop signal.
struct Unwatched : Watched {
    void tick() override {}
    void report_interrupt(int) override {}
};

int cmd_send(const Parsed &parsed) {
    const char *name = "send";
    std::string error;
    long wait_ms = 1000;
    if (!number_option(parsed, "--wait", 0, 3600000, &wait_ms, &error)) return refuse(name, error);
    LineChoice line;
    if (!read_line_choice(parsed, &line, &error)) return refuse(name, error);
    Bytes bytes;
    if (!read_hex(Args(parsed.operands.begin() + 1, parsed.operands.end()), &bytes, &error)) {
        const std::string swapped = swapped_device_hint(name, parsed.operands);
        return refuse(name, swapped.empty() ? "HEX: " + error : swapped);
    }
    const std::string &device = parsed.operands[0];
    if (device.empty()) return refuse(name, "empty DEVICE path");
    const StopSignalsHeld held;  // until the watch takes them: the line is let go first
    OpenLine opened;
    if (!open_device(name, device, line, &opened)) return kFailed;
    const int fd = opened.fd();
    // Ctrl-C (SIGTERM, SIGHUP) ends the send as before, quietly, once the line has its
    // settings back and its hold is let go.
    Unwatched unwatched;
    ExchangeWatch watch(&unwatched, fd);
    if (!watch.ok()) {
        return fail(name, std::string("cannot take the stop signals: ") + strerror(watch.error()));
    }

    const bool trace = parsed.has("--trace");
    fputs(field("device", device).c_str(), stdout);
    fputs(field("times", std::string("ms since the send began; ") +
                             (trace ? "> to the reader, " : "") + "< from the reader")
              .c_str(),
          stdout);
    flush_output();
    Printer printer{trace, zr::monotonic_ns()};
    const zr::WireObserver observer{Printer::on_wire, &printer};
    zr::set_wire_observer(&observer);
    const zr::Sent sent = zr::send_all(fd, bytes.data(), bytes.size(), zr::kSendLimitSeconds);
    const bool sent_all = sent.ended.end == zr::End::Done;
    if (sent_all) {
        fputs(field("sent", bytes.empty() ? "nothing" : count_and_hex(bytes)).c_str(), stdout);
    } else {
        fputs(field("sent",
                    "only " + std::to_string(sent.sent) + " of " + byte_count(bytes.size()) + ": " +
                        (sent.ended.end == zr::End::TimedOut
                             ? "not sent within " + std::to_string(zr::kSendLimitSeconds) + " s"
                             : zr::loss_text(sent.ended.loss, sent.ended.error)))
                  .c_str(),
              stdout);
    }
    flush_output();
    zr::Ended ended = zr::Ended::timed_out();
    if (sent_all) {
        zr::Deadline deadline = zr::Deadline::in_ms(wait_ms);
        CollectPlan plan;
        ended = zr::transfer(zr::LineView(fd, zr::Access::Read), deadline, plan);
    }
    zr::set_wire_observer(nullptr);
    if (sent_all) {
        const std::string got = printer.in == 0 ? "nothing" : byte_count(printer.in);
        if (ended.end == zr::End::Gone) {
            fputs(field("received",
                        got + ", then the line was gone: " + zr::loss_text(ended.loss, ended.error))
                      .c_str(),
                  stdout);
        } else {
            fputs(field("received", got + " within " + std::to_string(wait_ms) + " ms").c_str(),
                  stdout);
        }
    }
    opened.close();
    return sent_all && ended.end != zr::End::Gone ? kDone : kFailed;
}

}  // namespace

const Command kSendCommand = {
    "send",
    "send DEVICE HEX [--wait MS] [--trace] [--speed BAUD] [--exclusive]",
    "send any bytes, show what comes back",
    "Opens DEVICE as 'exchange' does (115200 baud, 8N1, raw), writes the bytes HEX exactly\n"
    "as given (no framing checked: any bytes, \"\" for none) and shows every chunk that\n"
    "arrives within the wait, with its time and an offset hex dump. For a reader whose\n"
    "framing is not known yet. '@FILE' reads HEX from FILE, '-' from standard input.\n"
    "\n"
    "options:\n"
    "  --wait MS       how long to wait for what comes back, in milliseconds (1000)\n"
    "  --trace         the chunks that went out too\n" IDCARD_SPEED_HELP IDCARD_EXCLUSIVE_HELP
    "\n"
    "Exit status 0 whether or not anything came, 1 when the device failed (it cannot be\n"
    "opened, the bytes could not all be sent within @SEND_S@ s, or the line went away).\n"
    "\n"
    "example: idcard send /dev/ttyUSB0 0102 --wait 500\n",
    {{"--wait", true}, {"--trace", false}, kSpeedOption, kExclusiveOption},
    {2, kAnyNumber, "a DEVICE and HEX bytes (\"\" for none)"},
    cmd_send};

}  // namespace tool
