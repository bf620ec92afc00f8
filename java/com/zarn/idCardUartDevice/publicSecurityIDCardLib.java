package com.zarn.idCardUartDevice;

/** Native entry points for the identity-card reader's security module. */
public class publicSecurityIDCardLib {
    static {
        System.loadLibrary("IdentityCardUart");
    }

    /**
     * Opens the serial device at {@code devicePath}, sends the security-module frame in
     * {@code command} (exactly its announced length), waits up to 5 seconds for one answer
     * frame and closes the device again.
     *
     * @return -1001 when the device could not be opened (then {@code ret} is left as it was);
     *     otherwise the exchange's status, also stored in {@code ret.result}: the answer's
     *     total length, or -100. On success {@code ret.iDCardData} holds the answer's hex text.
     */
    public static native int idSamDataExchange(
        JniReturnData ret, String devicePath, byte[] command);

    /**
     * Loads the decoder library at {@code libraryPath} and has its {@code unpack} function
     * decode the first 1025 bytes of {@code packed}.
     *
     * @return the 40000 bytes the decoder produced, or null on any failure (logged under the
     *     tag "clog").
     */
    public static native byte[] ZarnIdUnpack(byte[] packed, String libraryPath);
}
