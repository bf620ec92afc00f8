package com.serial.zruart;

import com.zarn.idCardUartDevice.NativeLoader;

/**
 * Raw, unframed access to the fixed serial port /dev/ttyS0. The library offers no read and no
 * close: read from the descriptor and close it in Java (on Android through {@code
 * ParcelFileDescriptor.adoptFd(fd)}); until then it stays open.
 */
public class DataProvider {
    static {
        NativeLoader.load("IdentityCardUart");
    }

    /**
     * Opens /dev/ttyS0 non-blocking with the reader's line settings (115200 baud, 8 data bits,
     * no parity, raw). Each call opens a further descriptor.
     *
     * @return the descriptor, or -1 when the device cannot be opened or configured
     */
    public static native int serialOpen();

    /**
     * One write of all of {@code data} to {@code fd}, without waiting: on a non-blocking
     * descriptor fewer bytes may be written than given.
     *
     * @return the count written, or -1 (a null array, a bad descriptor, or a full output
     *     buffer)
     */
    public static native int serialSend(int fd, byte[] data);
}
