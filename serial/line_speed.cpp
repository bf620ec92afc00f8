/*
 * Keeps one table pairing baud rates with termios speed codes and answers from it in both
 * directions by linear scan. A requested rate becomes a code, a code read back from the line
 * becomes a rate, and the offered rates become text for a refusal. Only the request and the text
 * apply the kSlowestOffered floor.
 */
#include "serial/line_speed.h"

#include <stdio.h>
#include <termios.h>

namespace zr {

const LineSpeed kLineSpeeds[] = {
    {50, B50},           {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},         {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},       {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},     {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000},   {921600, B921600},
// The speeds above the standard set, where the platform has them.
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};
const size_t kLineSpeedCount = sizeof kLineSpeeds / sizeof kLineSpeeds[0];

uint32_t offered_speed_code(uint32_t baud) {
    // 300 is in the table yet gives 0 here; 0 can mean "not offered" because B0 has no entry.
    if (baud < kSlowestOffered) return 0;
    for (const LineSpeed &s : kLineSpeeds) {
        if (s.baud == baud) return s.code;
    }
    return 0;
}

uint32_t speed_baud(uint32_t code) {
    for (const LineSpeed &s : kLineSpeeds) {
        if (s.code == code) return s.baud;
    }
    return 0;
}

void describe_offered_speeds(char *out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    size_t used = 0;
    for (const LineSpeed &s : kLineSpeeds) {
        // used adds the length snprintf wanted, not what fitted: with size 8, "1200" makes it 4
        // and the cut ", 1800" makes it 10, so later entries are skipped before size - used can
        // wrap.
        if (s.baud < kSlowestOffered || used >= size) continue;
        const int n =
            snprintf(out + used, size - used, "%s%u", used > 0 ? ", " : "", unsigned(s.baud));
        if (n > 0) used += size_t(n);
    }
}

}  // namespace zr
