package idcardtest.soak;

/** The soak's plans, readers and checks, shared with idcard-soak (tests/soak/soak_jni.cpp). */
final class SoakNative {
    static {
        System.loadLibrary("idcard_soakjni");
    }

    private SoakNative() {}

    // Drivers, as tests/soak/plan.h numbers them.
    static final int READER = 3;
    static final int FIXED_ENTRY = 4;
    // Faults the Java side stages itself, and the hang-up after which the line is new.
    static final int HANG_UP = 9;
    static final int CLOSE = 11;
    static final int CLOSE_QUEUED = 12;

    static native int driverOfLine(int line);

    static native long openPeer(long seed, int line, int driver);

    static native void closePeer(long peer);

    static native String path(long peer);

    static native void callStarted(long peer);

    /** Ends the call; the log lines the calling thread wrote meanwhile. */
    static native long callEnded(long peer);

    static native boolean waitDone(long peer, int exchange, int timeoutMillis);

    static native void waitIdle(long peer);

    static native String takeProblems(long peer);

    static native byte[] command(int line, int exchange);

    /** {fault, close after ms, answer limit ms}. */
    static native int[] plan(long seed, int line, int exchange, int driver);

    static native String describe(long seed, int line, int exchange, int driver);

    /** "" when the contract allows the outcome, else the mismatch line. */
    static native String check(long seed, int line, int exchange, int driver, String verdict,
        byte[] bytes, double millis, String extra);

    static native long signalsTaken();

    static native long newFlatness(long rssKb, long fds, long threads);

    static native void sample(long flatness, boolean warmedUp);

    static native boolean flat(long flatness);

    static native String report(long flatness);
}
