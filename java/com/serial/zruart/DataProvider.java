package com.serial.zruart;

/** Raw, unframed access to the fixed serial port /dev/ttyS0. */
public class DataProvider {
    static {
        System.loadLibrary("IdentityCardUart");
    }

    /** Opens /dev/ttyS0 non-blocking with the reader's line settings: the descriptor, or -1. */
    public static native int serialOpen();

    /** One write of all of {@code data} to {@code fd}: the count written, or -1. */
    public static native int serialSend(int fd, byte[] data);
}
