package com.zarn.idCardUartDevice;

/**
 * The identity-card reader's security module, through libIdentityCardUart.
 *
 * <p>Call these methods from a worker thread, never from an Android app's main thread: an
 * exchange can block for about 15 seconds. Calls are not cancelled (an interrupt has no effect);
 * each one ends within its limits. Exchanges from several threads run one after the other; a
 * decoder call does not wait for an exchange.
 */
public class publicSecurityIDCardLib {
    static {
        NativeLoader.load("IdentityCardUart");
    }

    /** {@link #idSamDataExchange} could not open the device; the result object is untouched. */
    public static final int CANNOT_OPEN = -1001;

    /** The exchange failed: nothing sent, no complete answer in time, or an answer refused. */
    public static final int EXCHANGE_FAILED = -100;

    /**
     * Opens the serial device at {@code devicePath} (115200 baud, 8 data bits, no parity, raw),
     * sends the security-module frame in {@code command}, receives one answer frame and closes
     * the device again. The send may take up to 10 seconds and the answer up to 5, so a call
     * can block for about 15 seconds.
     *
     * @param ret receives the outcome: {@code ret.result} the returned status (unless it is
     *     {@link #CANNOT_OPEN}), {@code ret.iDCardData} the answer's hex text when one came
     * @param devicePath the serial device, handed to the system as GB2312 bytes; a path
     *     containing U+0000 or a character GB2312 lacks names no device
     * @param command one whole frame: AA AA AA 96 69, the body's length (2 bytes, big-endian),
     *     the body; exactly that many bytes are sent, anything after them is ignored
     * @return the answer frame's total length (greater than 0), also stored in {@code
     *     ret.result}, with the whole answer (preamble and length included) in {@code
     *     ret.iDCardData} as lowercase hex, two characters per byte; {@link #EXCHANGE_FAILED}
     *     (also stored in {@code ret.result}, {@code ret.iDCardData} left as it was) when the
     *     command is shorter than its announced length or null, the send did not complete, no
     *     complete answer came within 5 seconds, or the answer was longer than 2500 bytes; with
     *     a null {@code ret} nothing is sent and {@link #EXCHANGE_FAILED} is returned; {@link
     *     #CANNOT_OPEN} when the device could not be opened or configured (a null path too),
     *     {@code ret} left as it was
     */
    public static native int idSamDataExchange(
        JniReturnData ret, String devicePath, byte[] command);

    /**
     * Loads the decoder library {@code libraryPath} and has its {@code unpack} decode {@code
     * packed}. The decoder exports the C++ function {@code int unpack(char *in, char *out, int
     * arg)}; it receives the first 1025 bytes of {@code packed} (a shorter array is padded with
     * zeros), a 40000-byte output block cleared to zeros, and 150 as {@code arg}, and returns 1
     * on success. It must not let a C++ exception escape: that ends the process. The library
     * sets no time limit: the call takes as long as loading the library and {@code unpack} take.
     *
     * @param packed the packed block
     * @param libraryPath a path containing '/', which must name a regular file, or a bare
     *     library name, which the system's loader searches for; converted to GB2312 bytes (a
     *     path containing U+0000 or a character GB2312 lacks names no file). A library file
     *     loaded before and written over since is refused: ship an update under a new name, or
     *     write it to a new file and rename it over the old one
     * @return the 40000 bytes the decoder wrote (bytes it left alone are 0), or null when the
     *     library does not load, has no {@code unpack}, or {@code unpack} did not return 1; the
     *     reason is logged at DEBUG under the tag "clog"
     */
    public static native byte[] ZarnIdUnpack(byte[] packed, String libraryPath);
}
