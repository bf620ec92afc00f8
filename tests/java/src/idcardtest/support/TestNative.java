package idcardtest.support;

/**
 * What the tests need from the operating system and the Android log that Java itself cannot
 * give: file names as raw bytes, terminal settings, per-thread capabilities, the dynamic
 * loader's own messages, the library's decoder globals and the log lines the library writes.
 * Error results are errno values (0 for success) unless said otherwise.
 */
public final class TestNative {
    static {
        System.loadLibrary("idcard_testjni");
    }

    private TestNative() {}

    /** Sends every Android log line of this process, DEBUG and below included, to takeLog(). */
    public static native void captureLog();

    /** Puts back liblog's own stderr logger, with DEBUG lines let through. */
    public static native void useStderrLogger();

    /** The captured lines as "priority TAB tag TAB message"; the capture is emptied. */
    public static native String[] takeLog();

    /** Runs the action with descriptor 2 going to a file; returns what was written to it. */
    public static native String stderrDuring(Runnable action);

    public static native int symlinkBytes(byte[] target, byte[] link);

    public static native int unlinkBytes(byte[] path);

    public static native boolean existsBytes(byte[] path);

    /** Makes a FIFO (named pipe) at path. */
    public static native int makeFifo(String path);

    /** Opens a terminal non-blocking, not as controlling terminal: the descriptor or -errno. */
    public static native int openTerminal(String path);

    public static native int close(int fd);

    /** The master of a new pseudo-terminal (non-blocking), or -errno. */
    public static native int openPtyMaster();

    /** The slave path of a pseudo-terminal master, or null. */
    public static native String ptySlavePath(int master);

    /** write(2) of the whole array: the count written, or -errno. */
    public static native int writeBytes(int fd, byte[] data);

    /** A copy of fd numbered lowest or above (a number nothing else uses), or -errno. */
    public static native int duplicateAbove(int fd, int lowest);

    /** fcntl(F_GETFL), or -1. */
    public static native int statusFlags(int fd);

    /** The character device number behind a path, or -1. */
    public static native long deviceNumber(String path);

    /**
     * Child processes that hold at least total descriptors between them, as a busy machine's
     * /proc shows: a handle for endHoard, or 0 when they could not.
     */
    public static native long holdDescriptors(int total);

    /** Ends the children of holdDescriptors. */
    public static native void endHoard(long hoard);

    /** {iflag, oflag, cflag, lflag, VMIN, VTIME, input speed, output speed}, or null. */
    public static native int[] terminalSettings(int fd);

    public static native int setTerminalSettings(
        int fd, int iflag, int oflag, int cflag, int lflag, int vmin, int vtime);

    /** Reads until count bytes came or timeoutMs passed; what came. */
    public static native byte[] readBytes(int fd, int count, int timeoutMs);

    public static native int effectiveUid();

    public static native String strerror(int errno);

    /** Bytes of the C heap in use. */
    public static native long mallocInUse();

    /** Removes the file-permission override from this thread's capabilities. */
    public static native boolean dropFileAccessOverride();

    public static native boolean restoreCapabilities();

    /** 0 when the file opens for reading on this thread, else errno. */
    public static native int openError(String path);

    /** The loader's message for loading path, or null when it loads. */
    public static native String loadError(String path);

    /** The loader's message for looking symbol up in path, or null when it is there. */
    public static native String lookupError(String path, String symbol);

    /** What the library's Jstring2CStr makes of text, without the terminator; or null. */
    public static native byte[] jstring2CStr(String text);

    /** The library's {filehandle, unpack, errorInfo} as addresses, 0 for null. */
    public static native long[] decoderGlobals();

    /** The bytes errorInfo points to (at most 1024), or null. */
    public static native byte[] errorInfo();

    /** The library's names of the exchange failures, in the order of their numbers. */
    public static native String[] exchangeFailureNames();

    /** A JNI call made while an exception check is owed: -Xcheck:jni must report it. */
    public static native void skipExceptionCheck();
}
