// The terminal settings the library's open changes, by their system names, for the open itself
// and for tools that show a line as the open will find it. <termios.h> gives the values of the
// kernel's own record (the asm-generic layout that every Android ABI uses), which is what
// serial_opt holds.
#pragma once

#include <stdint.h>
#include <termios.h>

namespace zr {

// Local bits cleared: no line editing, echo, signals or extended input processing.
constexpr uint32_t kLocalRawMask = ICANON | ECHO | ISIG | IEXTEN;
// Input bits cleared for raw input: no break signal, parity check, bit stripping, CR to NL or
// output flow control.
constexpr uint32_t kInputRawMask = BRKINT | INPCK | ISTRIP | ICRNL | IXON;
// Input bits that change or drop received bytes, which an earlier user of the line may have
// left on: PARMRK doubles 0xFF, INLCR turns 0x0A into 0x0D, IGNCR drops 0x0D. Cleared too.
constexpr uint32_t kInputTranslateMask = PARMRK | INLCR | IGNCR
#ifdef IUCLC
                                         | IUCLC
#endif
    ;
// Every input bit the open clears.
constexpr uint32_t kInputClearMask = kInputRawMask | kInputTranslateMask;
constexpr uint32_t kOutputPost = OPOST;
constexpr uint32_t kControlSpeed = CBAUD | CBAUDEX;  // the output speed's code
constexpr uint32_t kControlClear = kControlSpeed | CSIZE | PARENB;
constexpr uint32_t kControlSize = CS8;
constexpr uint32_t kDefaultSpeedCode = B115200;  // the fixed entries' speed, and the default
constexpr uint8_t kReadMinBytes = 250;           // VMIN
constexpr uint8_t kReadGapDeciseconds = 1;       // VTIME: a tenth of a second between bytes

}  // namespace zr
