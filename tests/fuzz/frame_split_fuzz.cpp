// Where the first whole frame in a run of bytes ends (frame_end_in_run), under fuzzing.
//
// - The run, in an exactly-sized block, against the simulated reader's splitter, which is
//   written apart from the library's rules on purpose: the same end and the same start.
// - A frame found is whole: it begins with a security-module preamble or a board start, and its
//   length field announces exactly the bytes from its start to the end.
// - The run as it arrives: cut at the end found, the same frame is found; one byte shorter,
//   none is (the first frame announced decides, and it is not whole yet).
#include <stdint.h>
#include <string.h>

#include "frames/board_frame.h"
#include "frames/frame_split.h"
#include "frames/sam_frame.h"
#include "sim/sim_reader.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::HeapBytes run = fuzz::exact_block(size, data, size);
    size_t start = 0, sim_start = 0;
    const size_t end = zr::frame_end_in_run(run.get(), size, &start);
    const sim::Bytes bytes(data, data + size);
    const size_t sim_end = sim::SimReader::complete_frame_end(bytes, &sim_start);
    FUZZ_CHECK(end == sim_end, "end %zu, the simulated reader's %zu, of %zu bytes", end, sim_end,
               size);
    if (end == 0) return 0;
    FUZZ_CHECK(start == sim_start, "start %zu, the simulated reader's %zu", start, sim_start);
    FUZZ_CHECK(start < end && end <= size, "frame [%zu, %zu) of %zu bytes", start, end, size);

    const uint8_t *f = data + start;
    const size_t total = end - start;
    const bool sam = total >= zr::kSamPrefixSize &&
                     memcmp(f, zr::kSamPreamble, sizeof zr::kSamPreamble) == 0 &&
                     zr::sam_announced_total(f) == total;
    const bool board = total >= zr::kBoardLengthEnd &&
                       memcmp(f, zr::kBoardStart, sizeof zr::kBoardStart) == 0 &&
                       zr::board_length_field(f) >= zr::kBoardMinLengthField &&
                       zr::board_total(zr::board_length_field(f)) == total;
    FUZZ_CHECK(sam || board, "the %zu bytes at %zu are no whole frame", total, start);

    size_t again = 0;
    FUZZ_CHECK(zr::frame_end_in_run(run.get(), end, &again) == end && again == start,
               "cut at its end %zu, the frame at %zu is not found again", end, start);
    FUZZ_CHECK(zr::frame_end_in_run(run.get(), end - 1, nullptr) == 0,
               "one byte short of the frame that ends at %zu, a frame was found", end);
    return 0;
}
