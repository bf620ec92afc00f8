/*
 * Keeps the running picture of one exchange and words the trace from the same events. begin()
 * clears the picture, then trace_event takes each wire event in turn, adding its bytes and endings
 * to InFlight. The progress line, the interrupt message and the failure report are later built
 * from that state, so it is kept up even when no trace is wanted.
 */
#include "tools/exchange_trace.h"

#include <vector>

#include "serial/deadline.h"
#include "tools/frame_text.h"

namespace tool {

namespace {

// One trace entry: time and description, then a hex dump when there is data. A null pointer marks
// an entry without a dump, which is how ending() uses it.
std::string chunk(int64_t ns, const std::string &what, const uint8_t *data, size_t n,
                  size_t offset) {
    return trace_time(ns) + "  " + what + "\n" +
           (data != nullptr ? hex_dump(data, n, offset, kDumpIndent) : "");
}

std::string ending(int64_t ns, const std::string &what) { return chunk(ns, what, nullptr, 0, 0); }

}  // namespace

void InFlight::begin(long exchange_index) {
    in_call = true;
    index = exchange_index;
    send_ended = false;
    out.clear();
    in.clear();
    dropped = 0;
    t0 = zr::monotonic_ns();
}

std::string trace_event(const zr::WireEvent &e, InFlight &f, bool trace) {
    const int64_t ns = e.ns - f.t0;
    std::string text;
    switch (e.kind) {
        case zr::WireEventKind::Ready:
        case zr::WireEventKind::Nap:
            break;  // the reads and writes that follow tell what the line had
        case zr::WireEventKind::Gate:
            text = ending(
                ns, e.size > 0 ? "~ the line wakes the reader once " + byte_count(e.size) + " wait"
                               : std::string("~ the line's own settings put back"));
            break;
        case zr::WireEventKind::Write:
            // The offset is taken before the bytes are appended, so dumps number on through the
            // exchange: after a chunk of 10 bytes the next one starts at offset 10.
            text = chunk(ns, "> " + byte_count(e.size) + " out", e.data, e.size, f.out.size());
            f.out.insert(f.out.end(), e.data, e.data + e.size);
            break;
        case zr::WireEventKind::Read:
        case zr::WireEventKind::Drained:
            text = chunk(ns,
                         "< " + byte_count(e.size) + " in" +
                             (e.kind == zr::WireEventKind::Drained
                                  ? ", drained: thrown away, the answer can no longer be accepted"
                                  : ""),
                         e.data, e.size, f.in.size());
            f.in.insert(f.in.end(), e.data, e.data + e.size);
            break;
        case zr::WireEventKind::DroppedHeader:
            // Only counted, not appended: these bytes are already in `in` from the read that
            // brought them.
            f.dropped += e.size;
            text =
                ending(ns, "x " + byte_count(e.size) + " dropped: " + spaced_hex(e.data, e.size) +
                               " is no preamble (aa aa aa 96 69)");
            break;
        case zr::WireEventKind::Ended:
            // Both endings come as the same kind of event. The first one in an exchange belongs to
            // the send, the next to the receive, and send_ended tells them apart; begin() must
            // clear it for each exchange.
            if (!f.send_ended) {
                f.send_ended = true;
                f.send_end_ns = e.ns;
                text = ending(ns, std::string("= send ended: ") + zr::end_text(e.ended.end));
            } else {
                std::string why = zr::end_text(e.ended.end);
                if (e.ended.end == zr::End::Gone) {
                    why += std::string(" (") + zr::loss_text(e.ended.loss, e.ended.error) + ")";
                }
                text = ending(ns, "= receive ended: " + why);
            }
            break;
    }
    // Without --trace only the text is thrown away; the changes to `f` above have been made all
    // the same.
    return trace ? text : std::string();
}

std::string labelled_block(const char *label, const uint8_t *data, size_t n) {
    // The first line goes beside the label, so describe_frame has to return at least one.
    std::vector<std::string> lines = describe_frame(data, n);
    std::string out = field(label, lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) out += kValueIndent + lines[i] + "\n";
    return out;
}

std::string count_and_hex(const Bytes &b) {
    if (b.empty()) return "nothing";
    return to_hex(b) + " (" + byte_count(b.size()) + ")";
}

}  // namespace tool
