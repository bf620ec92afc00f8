package com.zarn.idCardUartDevice;

import java.io.Closeable;
import java.io.File;
import java.io.IOException;
import java.nio.charset.Charset;
import java.util.concurrent.locks.ReentrantLock;

/**
 * An identity-card reader's security module on a serial line that stays open between
 * exchanges, through libIdentityCardUart.
 *
 * <p>Use it in a try-with-resources statement (Kotlin: {@code use { }}) or close it when done.
 * Exchanges block, so run them on a worker thread, never on an Android app's main thread. One
 * exchange runs on a reader at a time; an exchange called from another thread meanwhile waits
 * its turn. {@link #close()} may be called from any thread at any time: it ends a waiting
 * exchange within 100 ms with {@link ExchangeException.Reason#CLOSED}, so an Activity can stop
 * an exchange from {@code onDestroy}. A reader that is never closed is closed once it has been
 * collected, at an unknown time.
 *
 * <p>Two readers on two devices work independently and at the same time; a reader shares
 * nothing with {@link publicSecurityIDCardLib}.
 */
public final class IdCardReader implements Closeable {
    static {
        NativeLoader.load("IdentityCardUart");
    }

    private static final int DEFAULT_ANSWER_TIMEOUT_MILLIS = 5000;

    private final Line line;
    // Closes the line once: at close(), or when the reader has been collected unclosed.
    private final ReaderCleaner.Registration cleanup;
    // A reachability fence (which Java 8 lacks): the store after each exchange keeps this
    // reader reachable, and so keeps the cleaner from closing the line, until it has returned.
    private volatile boolean reachable;

    private IdCardReader(long handle) {
        line = new Line(handle);
        cleanup = ReaderCleaner.register(this, closing(line));
    }

    // Static, so that the action holds the line and not the reader.
    private static Runnable closing(final Line line) {
        return new Runnable() {
            @Override
            public void run() {
                line.close();
            }
        };
    }

    /**
     * {@link #open(String, Options)} with the default {@link Options}: 115200 baud, the line
     * held exclusively.
     */
    public static IdCardReader open(String devicePath) throws IOException {
        return open(devicePath, new Options());
    }

    /**
     * Opens the serial device at {@code devicePath} and keeps it open: the speed the options
     * give (115200 baud unless they say otherwise), 8 data bits, no parity, raw, the input
     * translations that change bytes cleared, without waiting for carrier, not inherited by
     * programs the app starts. Unless the options ask for a shared line, the line is held
     * exclusively until the reader is closed: any other open of it fails with "Device or
     * resource busy", in this process and in others (a process with CAP_SYS_ADMIN, such as
     * root, passes TIOCEXCL but not the lock, flock). A line already in use (locked by another
     * program, held or shared by another reader, or open elsewhere as far as the process may
     * see) refuses the exclusive open with the same words; a shared one is refused only by a
     * line another opener locked or holds exclusively.
     *
     * @param devicePath the serial device, handed to the system as GB2312 bytes; a path
     *     containing U+0000 or a character GB2312 lacks names no file
     * @param options the line's speed and whether it is held exclusively
     * @return the open reader
     * @throws NullPointerException when {@code devicePath} or {@code options} is null
     * @throws IOException when the device cannot be opened or configured; its message is
     *     {@code "open PATH: "} and the system's reason ("No such file or directory",
     *     "Permission denied", ...); when another opener holds the line, "Device or
     *     resource busy" and, where it can be seen, who holds it ("...; held by process 4242
     *     (com.example.app)"); when the driver does not take the speed, "serial set opt: the
     *     driver does not take 921600 baud (it kept 115200)"; when the options ask for a
     *     recording that cannot be written, "cannot write FILE: " and the system's reason ("No
     *     space left on device", ...), or "cannot write FILE: another recording is writing to
     *     it" while another reader (in this process or another) records to the same file
     */
    public static IdCardReader open(String devicePath, Options options) throws IOException {
        if (devicePath == null) {
            throw new NullPointerException("devicePath");
        }
        if (options == null) {
            throw new NullPointerException("options");
        }
        byte[] record = options.recordFile == null
            ? null
            : options.recordFile.getAbsolutePath().getBytes(Charset.forName("UTF-8"));
        return new IdCardReader(nativeOpen(
            devicePath, options.exclusive, options.speed, record, options.recordMaxBytes));
    }

    /**
     * How {@link #open(String, Options)} opens the line: its speed, whether it is held
     * exclusively, and whether the reader records its traffic. Each setter returns the
     * options, so that they chain: {@code new IdCardReader.Options().speed(9600).exclusive(false)}.
     */
    public static final class Options {
        // The bound of record(File): 16 MiB.
        private static final long DEFAULT_RECORDING_BYTES = 16L * 1024 * 1024;
        private static final long LEAST_RECORDING_BYTES = 1024;

        // The speeds a line may be set to, slowest first: the system's speed codes from 1200
        // baud on. The native library's own table is the original; a test holds this to it.
        private static final int[] SPEEDS = {
            1200,
            1800,
            2400,
            4800,
            9600,
            19200,
            38400,
            57600,
            115200,
            230400,
            460800,
            500000,
            576000,
            921600,
            1000000,
            1152000,
            1500000,
            2000000,
            2500000,
            3000000,
            3500000,
            4000000,
        };

        private boolean exclusive = true;
        private int speed = 115200;
        private File recordFile;
        private long recordMaxBytes;

        /** The defaults: 115200 baud, the line held exclusively, nothing recorded. */
        public Options() {}

        /** {@link #record(File, long)} with a bound of 16 MiB (16777216 bytes). */
        public Options record(File file) {
            return record(file, DEFAULT_RECORDING_BYTES);
        }

        /**
         * Records the reader's traffic to {@code file}: every exchange, each chunk of bytes
         * the library wrote and read in the pieces and with the times they came, in the text
         * that {@code idcard sim replay FILE} and the test kit's {@code SimulatedReader.replay}
         * serve again. The open creates the file (mode 0600: only the app may read it) or
         * empties it, and refuses a file it cannot write or that another reader records to.
         * Each exchange is written out as it ends, so a process that is killed leaves every
         * exchange that had ended in the file.
         *
         * <p>Recording never fails or holds up an exchange: a write that fails (no space
         * left, the file removed) or a file that would pass {@code maxBytes} stops the
         * recording, which the log says once (tag "clog", at WARN) and {@link
         * IdCardReader#recordingStopped()} gives; the exchanges go on. A recording holds what
         * the card gave, personal data: keep it in the app's private storage ({@code
         * getFilesDir()}). The library sends it nowhere.
         *
         * @param file where the recording goes; a file of the app's own storage
         * @param maxBytes the most the file may hold, at least 1024
         * @throws NullPointerException when {@code file} is null
         * @throws IllegalArgumentException when {@code maxBytes} is less than 1024
         */
        public Options record(File file, long maxBytes) {
            if (file == null) {
                throw new NullPointerException("file");
            }
            if (maxBytes < LEAST_RECORDING_BYTES) {
                throw new IllegalArgumentException(
                    "maxBytes must be at least " + LEAST_RECORDING_BYTES + ", not " + maxBytes);
            }
            this.recordFile = file;
            this.recordMaxBytes = maxBytes;
            return this;
        }

        /**
         * Whether the line is held exclusively (true, the default): while the reader is open,
         * every other open of the line fails, so that no other program (a terminal program
         * left open) can take the reader's answers. False shares the line.
         */
        public Options exclusive(boolean exclusive) {
            this.exclusive = exclusive;
            return this;
        }

        /**
         * The line's speed in baud (115200 by default), for readers set to another one.
         *
         * @throws IllegalArgumentException when {@code baud} is not one of the line's speeds:
         *     1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800,
         *     500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000,
         *     3500000 or 4000000; its message names them
         */
        public Options speed(int baud) {
            for (int s : SPEEDS) {
                if (s == baud) {
                    this.speed = baud;
                    return this;
                }
            }
            StringBuilder known = new StringBuilder();
            for (int s : SPEEDS) {
                known.append(known.length() > 0 ? ", " : "").append(s);
            }
            throw new IllegalArgumentException(
                baud + " baud is not a speed of the line (" + known + ")");
        }
    }

    /**
     * {@link #exchange(byte[], int)} with the answer limit of 5 seconds: a call can block for
     * about 15 seconds (10 for the send, 5 for the answer), less when the reader is closed.
     */
    public byte[] exchange(byte[] command) throws ExchangeException {
        return exchange(command, DEFAULT_ANSWER_TIMEOUT_MILLIS);
    }

    /**
     * Sends one security-module frame and returns the whole answer frame. Unread input is
     * discarded before the send; exactly the frame's announced length is sent, anything after
     * it in {@code command} is not. The send may take up to 10 seconds, the answer up to
     * {@code answerTimeoutMillis} after it.
     *
     * @param command one whole frame: AA AA AA 96 69, the body's length (2 bytes, big-endian),
     *     the body
     * @param answerTimeoutMillis how long the answer may take, in milliseconds
     * @return the answer frame, preamble and length included (at most 2500 bytes)
     * @throws NullPointerException when {@code command} is null
     * @throws IllegalArgumentException when {@code command} is shorter than 7 bytes or than its
     *     announced length (nothing is sent then; the message says so: "the command of 9 bytes
     *     is no whole frame"), or {@code answerTimeoutMillis} is 0 or less
     * @throws ExchangeException when the exchange failed; its {@link ExchangeException#reason()}
     *     says why and {@link ExchangeException#received()} holds the answer bytes that came
     */
    public byte[] exchange(byte[] command, int answerTimeoutMillis) throws ExchangeException {
        if (command == null) {
            throw new NullPointerException("command");
        }
        if (answerTimeoutMillis <= 0) {
            throw new IllegalArgumentException(
                "answerTimeoutMillis must be more than 0, not " + answerTimeoutMillis);
        }
        try {
            // Whether the command is a whole frame is the native entry's to say.
            return line.exchange(command, answerTimeoutMillis);
        } finally {
            reachable = true;
        }
    }

    /**
     * Why the recording that the options asked for stopped, or null while it goes on (and for
     * a reader that records nothing). Its message is the reason: "cannot write FILE: No space
     * left on device", "FILE was removed", "FILE reached its bound of 16777216 bytes". From
     * any thread.
     */
    public IOException recordingStopped() {
        return line.recordingStopped;
    }

    /** False once {@link #close()} has been called (or the reader was collected). */
    public boolean isOpen() {
        return line.isOpen();
    }

    /**
     * Closes the reader, from any thread, any number of times. An exchange waiting on it ends
     * within 100 ms with {@link ExchangeException.Reason#CLOSED}, as does every later one; the
     * device is closed as soon as no exchange uses it any more. The line settings stay as
     * {@link #open} set them.
     */
    @Override
    public void close() {
        cleanup.clean();
    }

    /**
     * The native handle and its state, apart from the reader so that the cleaner can close it
     * without holding the reader. Only the thread holding {@code turn} uses the handle for an
     * exchange or frees it; the wake-up and the handle's release are ordered under the
     * object's own lock, so neither ever sees a freed handle.
     */
    private static final class Line {
        private final ReentrantLock turn = new ReentrantLock(true);
        private long handle; // guarded by this; 0 once released
        private boolean closed; // guarded by this
        // Where an exchange says that the recording stopped; used with the turn held.
        private final String[] stopSlot = new String[1];
        volatile IOException recordingStopped;

        Line(long handle) {
            this.handle = handle;
        }

        synchronized boolean isOpen() {
            return !closed;
        }

        /** Closes: wakes a waiting exchange; the line goes once no exchange uses it. */
        void close() {
            synchronized (this) {
                if (closed) {
                    return;
                }
                closed = true;
                nativeWake(handle);
            }
            releaseIfIdle();
        }

        byte[] exchange(byte[] command, int answerTimeoutMillis) throws ExchangeException {
            turn.lock();
            try {
                long h;
                synchronized (this) {
                    if (closed) {
                        throw new ExchangeException(ExchangeException.Reason.CLOSED,
                            "reader closed before the exchange", new byte[0]);
                    }
                    h = handle;
                }
                try {
                    return nativeExchange(h, command, answerTimeoutMillis, stopSlot);
                } finally {
                    if (stopSlot[0] != null) {
                        recordingStopped = new IOException(stopSlot[0]);
                        stopSlot[0] = null;
                    }
                }
            } finally {
                if (isClosedAndHeld()) {
                    release();
                }
                turn.unlock();
                // A close that came after the check above found the turn taken and left the
                // release to whoever holds it next.
                if (isClosedAndHeld()) {
                    releaseIfIdle();
                }
            }
        }

        private synchronized boolean isClosedAndHeld() {
            return closed && handle != 0;
        }

        private void releaseIfIdle() {
            if (!turn.tryLock()) {
                return; // the exchange holding the turn releases the line when it lets go
            }
            try {
                release();
            } finally {
                turn.unlock();
            }
        }

        // With the turn held.
        private void release() {
            long h;
            synchronized (this) {
                h = handle;
                handle = 0;
            }
            if (h != 0) {
                nativeClose(h);
            }
        }
    }

    // recordPath: the recording's file as UTF-8 bytes, or null for none.
    private static native long nativeOpen(String devicePath, boolean exclusive, int speed,
        byte[] recordPath, long recordMaxBytes) throws IOException;

    // recordingStopped[0] is set to the reason when the recording stops during the exchange.
    private static native byte[] nativeExchange(long handle, byte[] command,
        int answerTimeoutMillis, String[] recordingStopped) throws ExchangeException;

    private static native void nativeWake(long handle);

    private static native void nativeClose(long handle);
}
