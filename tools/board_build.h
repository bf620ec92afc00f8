// What the board build (tools/board-tool.sh, a static idcard for an Android device's shell)
// says differently: where a reason differs there (who may open a line, what /proc shows), it
// says so in Android's terms. Decided when the tool is built (IDCARD_BOARD), not by looking at
// the system it runs on: the board build is the one that goes onto devices, and it speaks the
// same under an emulator, in a test's private root, as on the device.
#pragma once

#include "serial/line_holders.h"

namespace tool {

#ifdef IDCARD_BOARD
constexpr bool kBoardBuild = true;
#else
constexpr bool kBoardBuild = false;
#endif

// Whether a look for a line's holders may have missed some: it could not see every other
// process (LineHolders::hidden: /proc hides them, a pid namespace of its own, no descriptor
// left to look with), or, in the board build, some processes' descriptors were not this
// one's to look at (on a device every app is a user of its own, and the likely holder of a
// line is an app; on a desktop those are other users' programs). Said as kHoldersUnseen.
inline bool holders_unseen(const zr::LineHolders &h) {
    return h.hidden || (kBoardBuild && h.unseen > 0);
}
constexpr char kHoldersUnseen[] = "other holders could not be looked for";

}  // namespace tool
