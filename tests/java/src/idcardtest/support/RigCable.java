package idcardtest.support;

/**
 * The line a case runs on, with a cable that can be pulled: a guest's UART or USB serial adapter
 * inside the emulated-UART rig, a pseudo-terminal elsewhere, with the simulated reader at its far
 * end. Served by the rig's own C++ code (tests/uart/reader_line.h) through a small JNI library.
 */
public final class RigCable {
    static {
        System.loadLibrary("idcard_rigjni");
    }

    private RigCable() {}

    /** Opens the line: its path, or null. */
    public static native String open();
    /** The line and the driver behind it. */
    public static native String describe();
    /** The next answer: the first bytes of a frame of `total` at once, the rest after 30 s. */
    public static native boolean playPart(int total, int first);
    /** Every answer: a whole frame of `total` bytes. */
    public static native boolean playAnswer(int total);
    /**
     * Pulls the cable, on a thread of its own, `ms` after the reader has taken in
     * `commandBytes` bytes: the call is then waiting for its answer.
     */
    public static native void unplugAfterCommand(int commandBytes, int ms);
    /** Waits for the unplug: the monotonic time it was done (ns), 0 when it failed. */
    public static native long unplugged();
    /** Plugs the line back in: its path, perhaps a new one, or null. */
    public static native String plug();
    /** The monotonic clock, ns. */
    public static native long monotonicNanos();
}
