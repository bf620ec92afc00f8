/*
 * libIdentityCardUart: serial access to an identity-card reader's security module.
 *
 * Every function here runs to completion on the caller's thread. The port state behind the
 * "current port" is shared by the whole process, so native callers make one call at a time.
 * Results are int: a count or handle (0 or more) on success, a fixed negative status on
 * failure, named below.
 */
#ifndef IDCARDUART_H
#define IDCARDUART_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status numbers -------------------------------------------------------------------- */

enum zr_status {
    ZR_OPEN_FAILED = -1,       /* zr_open, serialOpen: port cannot be opened or configured */
    ZR_BOARD_BAD_START = -11,  /* formatrecv: frame does not begin with FA FB FC FD */
    ZR_BOARD_BAD_CHECK = -13,  /* formatrecv: check byte does not match */
    ZR_BOARD_BAD_LENGTH = -19, /* formatrecv: length field is 3 or less */
    ZR_EXCHANGE_FAILED = -100, /* putdata and its callers: send or receive failed */
    ZR_RECEIVE_FAILED = -101,  /* recebyte, recedata, recvdata: nothing, not enough, or no
                                  acceptable frame within the limit, or the line went away */
    ZR_SEND_FAILED = -121,     /* senddata and its callers: not all sent within the limit */
    ZR_CANNOT_OPEN = -1001     /* Java exchange entry: the port cannot be opened */
};

/* ---- Port ------------------------------------------------------------------------------ */

/* The kernel's own terminal record, as read and applied with TCGETS / TCSETS. */
struct zr_termios {
    uint32_t c_iflag;
    uint32_t c_oflag;
    uint32_t c_cflag;
    uint32_t c_lflag;
    uint8_t c_line;
    uint8_t c_cc[19];
};

/* Line settings last read and applied by an open; they stay after the call. */
extern struct zr_termios serial_opt;

/* The port handle of the Java exchange (idSamDataExchange) that opened last, kept after it
 * closed; sendstr sends on it. Zero at load. */
extern int reader;

/* Opens `path` (any length) read-write, not as controlling terminal, sets 115200 baud, 8 data
 * bits, no parity, raw, VMIN 250 / VTIME 1, leaves it blocking and makes it the current port.
 * `reserved` is not read. The open itself never waits for carrier. Input bits that would
 * change received bytes (INLCR, IGNCR, PARMRK, IUCLC) are cleared with the raw settings.
 * Takes flock(LOCK_SH) before any setting: a line another opener has locked exclusively (a
 * terminal program, the app's exclusive reader) fails with EBUSY, untouched.
 * Returns the handle or ZR_OPEN_FAILED ("open serial", "serial get opt" or "serial set opt"
 * printed with perror, errno kept); a descriptor that cannot be configured is closed. */
int zr_open(const char *reserved, const char *path);

/* Closes `fd`; always 0. The current port and `reader` are not changed: the current port
 * keeps the closed number, so a later sendcmd without a new zr_open writes to whatever
 * descriptor the process opens next under that number. */
int zr_close(int fd);

/* ---- Transmission ---------------------------------------------------------------------- */

/* Discards unread input on `fd`, then writes all `len` bytes within `timeout_s` seconds in
 * all. 0 when everything was written; -121 when the limit ran out (unsent output discarded),
 * the line failed for good, or `len` is negative. */
int senddata(int fd, int len, const unsigned char *data, int timeout_s);

/* senddata on the current port with a 10-second limit. */
int sendcmd(int len, const unsigned char *data);

/* senddata of the text's bytes on `reader` with a 10-second limit; 0 at once for "". */
int sendstr(const char *text);

/* Sends the port-select sequence 1B 25 <low byte of port> with sendcmd. */
int selectextport(int port);

/* ---- Reception on the current port ----------------------------------------------------- */

/* Reads one byte within 30 seconds: 0 with the byte stored, or -101. */
int recebyte(unsigned char *out);

/* Reads into `buf` (1024 bytes) within `timeout_s` seconds until `want` bytes came or, when
 * `pattern` is not null and `patlen` > 0, until the bytes received contain the pattern.
 * Returns the count received (which may exceed `want`), or -101. */
int recedata(unsigned char *buf, int want, int timeout_s, const unsigned char *pattern, int patlen);

/* ---- Security-module frames: AA AA AA 96 69, big-endian length L, L bytes ---------------- */

/* Receives one frame from `fd` into `buf` (3000 bytes) within 5 seconds: the frame's total
 * length, or -101 (also for a frame announcing more than 3000 bytes, refused at once, and
 * for one followed by extra bytes in the same burst). */
int recvdata(int fd, unsigned char *buf);

/* Sends `len` bytes of `frame` on the current port, then receives the answer from `fd` into
 * `out` (2500 bytes): the answer's total length, or -100 (also for an answer announcing more
 * than 2500 bytes). */
int putdata(int fd, const unsigned char *frame, int len, unsigned char *out);

/* putdata of exactly the frame's announced length (bytes 5-6, plus 7) from `cmd`. */
int idSamDataExchange(int fd, const unsigned char *cmd, unsigned char *out);

/* ---- Board frames: FA FB FC FD, little-endian L = n + 4, command, data, XOR, BB ---------- */

/* Builds the frame for `n` data bytes into `dst` (n + 9 bytes); returns n + 9. A negative `n`
 * counts as 0; the 16-bit length field holds at most 65531 data bytes. */
int formatsend(unsigned char *dst, int cmd, const unsigned char *data, int n);

/* Checks the frame in `src` by its own length field L (`srclen` is not consulted: `src` must
 * hold L + 4 bytes) and copies its L - 4 data bytes to `dst`. Returns L - 4, or -11 (bad
 * start), -19 (L of 3 or less), -13 (bad check byte). The end byte is not examined. */
int formatrecv(const unsigned char *src, int srclen, unsigned char *dst);

/* Sends FA FB FC FD 05 00 6B v x BB with putdata; the answer is a security-module frame. */
int zrVoicetest(int fd, int value, unsigned char *out);

/* ---- Hex text and byte strings --------------------------------------------------------- */

/* Value of a hex digit (either case); any other character, '0' included, is 0. */
int chartoint(int c);

/* The lowercase digit for 0..15, else 0. */
int intochar(unsigned int value);

/* Makes `nbytes` bytes from 2 * `nbytes` hex characters; no terminator is written. */
void strtohex(unsigned char *out, int nbytes, const char *hex);

/* Writes the lowercase hex text of `n` bytes and a terminator into `out` (2 * n + 1). */
void hextostr(char *out, int n, const unsigned char *bytes);

int strlen1(const char *s);
void strcpy1(char *dst, const char *src);
void strcat1(char *dst, const char *src);

/* 0 when the first `n` bytes are equal, else -1. */
int cmp(const unsigned char *a, const unsigned char *b, int n);

/* As cmp, but a 0xFF byte in `a` ends the comparison as equal. */
int cmpff(const unsigned char *a, const unsigned char *b, int n);

/* 1-based position of the first of `count` start positions where `patlen` bytes of `data`
 * equal `pat`, or 0xFFFF. `data` must hold `count` + `patlen` - 1 bytes. The position is kept
 * to 16 bits. */
unsigned short findchar(const unsigned char *data, int count, const unsigned char *pat, int patlen);

/* ---- CRC-16 (polynomial 0x1021, initial value 0) ---------------------------------------- */

extern const unsigned short g_awhalfCrc16CCITT[16];

/* Stores the CRC of `len` bytes in `out`, high byte first. */
void Crc16CCITT(const unsigned char *data, int len, unsigned char *out);

/* ---- Java bridge ------------------------------------------------------------------------- */

/* Handle, function and loader message of the last decoder load. */
extern void *filehandle;
extern int (*unpack)(char *, char *, int);
extern char *errorInfo;

/* Jstring2CStr, which takes JNI types, is declared in idcarduart_jni.h. */

#ifdef __cplusplus
}
#endif

#endif /* IDCARDUART_H */
