package com.zarn.idCardUartDevice.testing;

import com.zarn.idCardUartDevice.IdCardReader;
import com.zarn.idCardUartDevice.NativeLoader;
import java.io.Closeable;
import java.io.IOException;
import java.nio.charset.Charset;
import java.nio.file.FileSystems;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;

/**
 * A card reader played on a pseudo-terminal, for an app's JUnit tests on a desktop JVM: hand
 * {@link #devicePath()} to {@code IdCardReader.open} (or to {@code idSamDataExchange}), queue
 * what the reader answers, and check what the app sent.
 *
 * <pre>{@code
 * try (SimulatedReader sim = SimulatedReader.start();
 *      IdCardReader reader = IdCardReader.open(sim.devicePath())) {
 *     sim.enqueue(answerFrame);
 *     byte[] answer = reader.exchange(command);
 *     assertArrayEquals(command, sim.takeCommand());
 * }
 * }</pre>
 *
 * <p>Each command the reader takes in whole (a security-module or a board frame, or what came
 * before 20 ms of quiet) gets the next queued {@link Answer}; with nothing queued it stays
 * silent. A {@link #respond} function, or a {@link #replay} of a recording, answers in place of
 * the queue. All methods may be called from any thread.
 *
 * <p>The kit runs on Linux x86_64 and Linux aarch64 JVMs ({@link #isSupported}); elsewhere
 * {@link #start} throws {@code UnsupportedOperationException}.
 */
public final class SimulatedReader implements Closeable {
    /** How a {@link #replay} matches the commands that come with the recorded ones. */
    public enum Match {
        /**
         * Each command with the recorded command after the last one matched: the app is to send
         * the recorded commands in their order, and one sent otherwise gets no answer.
         */
        ORDER,
        /**
         * Each command with the first recorded exchange not yet used whose command is the same:
         * a command the app repeats (a retry after a timeout) or adds (a status query) leaves
         * every later one answered. A command the recording does not hold, or whose recorded
         * exchanges are all used, gets no answer.
         */
        COMMAND,
    }

    /** How long one native wait for a command lasts, so that an interrupt is seen soon. */
    private static final int WAIT_SLICE_MILLIS = 50;

    /** The platforms the jar carries the kit's natives for, as os.name and os.arch say them. */
    private static final String[][] PLATFORMS = {
        {"Linux", "amd64"}, {"Linux", "x86_64"}, {"Linux", "aarch64"}};

    private static final String SUPPORTED = "Linux x86_64 and Linux aarch64";

    private static boolean loaded; // guarded by SimulatedReader.class

    private final String devicePath;
    private long handle; // guarded by this; 0 once freed
    private int calls; // native calls under way on handle; guarded by this
    /** The kit's thread while it runs the respond function, else null. */
    private volatile Thread answering;
    private boolean closed; // guarded by this
    private int commandsAtClose; // guarded by this
    private final ArrayDeque<byte[]> left = new ArrayDeque<>(); // commands kept at close
    private Function<byte[], Answer> answers; // the respond function; guarded by this
    private Throwable failed; // what it threw first; guarded by this

    private SimulatedReader(long handle) {
        this.handle = handle;
        this.devicePath = nativeDevicePath(handle);
    }

    /**
     * A new reader, serving on a thread of its own.
     *
     * @throws UnsupportedOperationException on a platform the kit does not run on (see {@link
     *     #isSupported}); the message names it and the supported ones
     * @throws IllegalStateException when no pseudo-terminal can be had
     * @throws UnsatisfiedLinkError when the kit's native library cannot be loaded (its folder
     *     on a file system mounted noexec, say: the message says which folder to pick instead)
     */
    public static SimulatedReader start() {
        load();
        return new SimulatedReader(nativeStart());
    }

    /**
     * Whether the kit runs on this JVM's platform: Linux on x86_64 or aarch64, whose natives
     * the jar carries. Elsewhere (macOS, Windows, other processors) a test is to be skipped:
     * {@code assumeTrue(SimulatedReader.isSupported())}.
     */
    public static boolean isSupported() {
        String os = System.getProperty("os.name", "");
        String arch = System.getProperty("os.arch", "");
        for (String[] p : PLATFORMS) {
            if (os.equals(p[0]) && arch.equals(p[1])) {
                return true;
            }
        }
        return false;
    }

    /** Loads the kit's natives once, on a platform they are for. */
    private static synchronized void load() {
        if (!isSupported()) {
            throw new UnsupportedOperationException("the simulated reader runs on " + SUPPORTED
                + " JVMs only, not on " + System.getProperty("os.name", "") + " "
                + System.getProperty("os.arch", "") + " (assumeTrue(SimulatedReader.isSupported())"
                + " skips a test there)");
        }
        if (loaded) {
            return;
        }
        NativeLoader.load("IdentityCardUartSim");
        loaded = true;
    }

    /**
     * The serial device the app opens, such as {@code /dev/pts/3}. Once the reader is closed
     * (or has hung up) no such device exists any more.
     */
    public String devicePath() {
        return devicePath;
    }

    /**
     * Answers the next command not yet answered with {@code answerFrame}, at once.
     *
     * @throws IllegalArgumentException when it is not one whole frame (see {@link Answer#raw})
     * @throws IllegalStateException when the reader is closed or has hung up
     */
    public void enqueue(byte[] answerFrame) {
        enqueue(Answer.frame(answerFrame));
    }

    /**
     * Answers the next command not yet answered as {@code answer} says.
     *
     * @throws IllegalArgumentException when the answer has more gaps than pieces to put them
     *     between
     * @throws IllegalStateException when the reader is closed or has hung up
     */
    public void enqueue(Answer answer) {
        if (answer == null) {
            throw new NullPointerException("answer");
        }
        int[] sizes = answer.pieceSizes();
        int[] pauses = answer.pauses(sizes.length);
        long h = enter();
        try {
            if (h == 0 || !nativeEnqueue(h, answer.kind.code, answer.bytes(), sizes, pauses)) {
                throw new IllegalStateException("the simulated reader is closed");
            }
        } finally {
            leave(h);
        }
    }

    /**
     * The next command the app sent that no call here has returned yet, waiting for it.
     *
     * @throws InterruptedException when the thread is interrupted while it waits
     * @throws IllegalStateException when the reader is closed and every command was taken
     */
    public byte[] takeCommand() throws InterruptedException {
        for (;;) {
            byte[] command = take(WAIT_SLICE_MILLIS);
            if (command != null) {
                return command;
            }
            synchronized (this) {
                if (closed && left.isEmpty()) {
                    throw new IllegalStateException("the simulated reader is closed");
                }
            }
        }
    }

    /**
     * The next command the app sent that no call here has returned yet, or null when none
     * came within {@code timeoutMillis}.
     *
     * @throws InterruptedException when the thread is interrupted while it waits
     */
    public byte[] takeCommand(long timeoutMillis) throws InterruptedException {
        final long deadline =
            System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(Math.max(0, timeoutMillis));
        for (;;) {
            long leftNanos = deadline - System.nanoTime();
            int slice = (int) Math.max(
                0, Math.min(WAIT_SLICE_MILLIS, TimeUnit.NANOSECONDS.toMillis(leftNanos + 999999)));
            byte[] command = take(slice);
            if (command != null || System.nanoTime() - deadline >= 0) {
                return command;
            }
            synchronized (this) {
                if (closed) {
                    return left.poll();
                }
            }
        }
    }

    /** How many commands the reader has taken in whole so far. */
    public int commandCount() {
        synchronized (this) {
            if (closed) {
                return commandsAtClose;
            }
        }
        long h = enter();
        try {
            return h == 0 ? commandsAtClose : nativeCommandCount(h);
        } finally {
            leave(h);
        }
    }

    /**
     * Answers as the recording says from the next command on, matched {@link Match#ORDER by
     * order}: as {@link #replay(Path, Match)}. By order is the default as it is the stricter
     * check: a test of an app that is to send the recorded commands as they were recorded
     * fails when it sends one otherwise.
     *
     * @throws IOException when the file cannot be read; the message reads {@code FILE: cannot
     *     read: why}
     * @throws IllegalArgumentException when it is no recording, or a line is bad; the message
     *     reads {@code FILE:LINE: why}
     * @throws IllegalStateException when the reader is closed
     */
    public void replay(Path recording) throws IOException {
        replay(recording, Match.ORDER);
    }

    /**
     * Answers as the recording says from the next command on, in place of the queue: each
     * command received is matched with a recorded one as {@code match} says and gets its
     * recorded answer, in its recorded pieces and pauses; a command that cannot be matched gets
     * no answer. After the recording's last exchange the reader is silent. {@link #takeCommand}
     * still returns every command. The file is read as it comes, a line at a time, so a pipe
     * can be one too; a first line that is no recording's header is refused at once.
     *
     * @throws IOException when the file cannot be read; the message reads {@code FILE: cannot
     *     read: why} ({@code bench.rec: cannot read: Is a directory})
     * @throws IllegalArgumentException when it is no recording, or a line is bad (the message
     *     reads {@code FILE:LINE: why}), or the path is not on the default file system
     * @throws IllegalStateException when the reader is closed
     */
    public void replay(Path recording, Match match) throws IOException {
        if (recording == null) {
            throw new NullPointerException("recording");
        }
        if (match == null) {
            throw new NullPointerException("match");
        }
        if (recording.getFileSystem() != FileSystems.getDefault()) {
            throw new IllegalArgumentException(recording
                + ": not on the default file system, which the kit reads recordings from");
        }
        long h = enter();
        try {
            if (h == 0) {
                throw new IllegalStateException("the simulated reader is closed");
            }
            // The name as the JVM hands file names to the system, and the refusal back the
            // same way: a name beyond what modified UTF-8 carries is that file.
            Charset names = fileNames();
            byte[] refused = nativeReplay(h, recording.toString().getBytes(names), match.ordinal());
            if (refused != null) {
                String why = new String(refused, 1, refused.length - 1, names);
                if (refused[0] == REFUSED_UNREADABLE) {
                    throw new IOException(why);
                }
                throw new IllegalArgumentException(why);
            }
        } finally {
            leave(h);
        }
    }

    /**
     * Answers every command from the next one on with what {@code answers} gives for it, in
     * place of the queue (and of a replay), as a test decides by what came. The function is
     * called on the kit's own thread, one command at a time, with a copy of the command's
     * bytes. When it throws or gives null, that command gets no answer and {@link #close}
     * throws an {@code IllegalStateException} with what it threw. {@link #close} hangs the line
     * up at once while the function is at work, and returns once it has; the function may call
     * it too.
     *
     * <pre>{@code
     * sim.respond(command -> command[7] == 0x20 ? Answer.withBody(0x00, 0x00, 0x90)
     *                                           : Answer.silence());
     * }</pre>
     *
     * @throws IllegalStateException when the reader is closed
     */
    public void respond(Function<byte[], Answer> answers) {
        if (answers == null) {
            throw new NullPointerException("answers");
        }
        long h = enter();
        try {
            if (h == 0) {
                throw new IllegalStateException("the simulated reader is closed");
            }
            synchronized (this) {
                this.answers = answers;
            }
            nativeRespond(h, this);
        } finally {
            leave(h);
        }
    }

    /**
     * Plays a reader set to {@code baud} from now on: each command that comes while the app's
     * line is at another speed is answered with noise (bytes that begin no frame, as a UART at
     * the wrong speed garbles them), and as the queue says only while it is at that speed.
     *
     * @throws IllegalArgumentException when {@code baud} is not a speed the library can set
     *     (see {@code IdCardReader.Options.speed})
     * @throws IllegalStateException when the reader is closed
     */
    public void speed(int baud) {
        new IdCardReader.Options().speed(baud); // refuses what the library cannot set
        long h = enter();
        try {
            if (h == 0) {
                throw new IllegalStateException("the simulated reader is closed");
            }
            nativeSpeed(h, baud);
        } finally {
            leave(h);
        }
    }

    /** Called by the bridge on the kit's thread: the respond function's answer to command. */
    @SuppressWarnings("unused")
    private void answerFor(long reply, byte[] command) {
        Function<byte[], Answer> f;
        synchronized (this) {
            f = answers;
        }
        Answer answer = Answer.silence();
        int[] sizes;
        int[] pauses;
        answering = Thread.currentThread();
        try {
            Answer given = f.apply(command);
            if (given == null) {
                throw new NullPointerException("the respond function gave null");
            }
            sizes = given.pieceSizes();
            pauses = given.pauses(sizes.length);
            answer = given;
        } catch (Throwable t) {
            synchronized (this) {
                if (failed == null) {
                    failed = t;
                }
            }
            sizes = answer.pieceSizes();
            pauses = answer.pauses(sizes.length);
        } finally {
            answering = null;
        }
        nativeFill(reply, answer.kind.code, answer.bytes(), sizes, pauses);
    }

    /**
     * Hangs the line up and stops the reader: an exchange waiting on it ends at once with
     * {@code LINE_GONE}. Commands not yet taken can still be taken. Any number of times.
     *
     * @throws IllegalStateException once, when a {@link #respond} function threw (its cause)
     */
    @Override
    public void close() {
        long h;
        synchronized (this) {
            if (closed) {
                throwFailure();
                return;
            }
            closed = true;
            h = handle;
            calls++;
        }
        // First the line, whatever else is under way: the app's exchange ends now.
        nativeHangUp(h);
        if (Thread.currentThread() == answering) {
            // The respond function closes the kit, on the kit's own thread, which cannot wait
            // for itself to end: another thread frees the reader once the function has returned.
            Thread release = new Thread(() -> release(h), "simulated reader close");
            release.setDaemon(true);
            release.start();
            return;
        }
        release(h);
        synchronized (this) {
            throwFailure();
        }
    }

    /** Frees the reader once no other call uses it, keeping the commands not yet taken. */
    private void release(long h) {
        boolean interrupted = false;
        synchronized (this) {
            calls--;
            while (calls > 0) {
                try {
                    wait();
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
            commandsAtClose = nativeCommandCount(h);
            for (byte[] c; (c = nativeTakeCommand(h, 0)) != null;) {
                left.add(c);
            }
            handle = 0;
        }
        nativeFree(h);
        if (interrupted) {
            Thread.currentThread().interrupt();
        }
    }

    /** What the respond function threw, once. Callers hold this. */
    private void throwFailure() {
        Throwable t = failed;
        if (t != null) {
            failed = null;
            throw new IllegalStateException("the respond function failed on a command: " + t, t);
        }
    }

    /** A command within sliceMillis, from the reader or from those kept at close. */
    private byte[] take(int sliceMillis) throws InterruptedException {
        if (Thread.interrupted()) {
            throw new InterruptedException();
        }
        long h = enter();
        try {
            if (h == 0) {
                synchronized (this) {
                    return left.poll();
                }
            }
            return nativeTakeCommand(h, sliceMillis);
        } finally {
            leave(h);
        }
    }

    /** The handle for one native call, or 0 once closed; every enter is followed by leave. */
    private synchronized long enter() {
        if (closed) {
            return 0;
        }
        calls++;
        return handle;
    }

    private synchronized void leave(long h) {
        if (h != 0) {
            calls--;
            notifyAll();
        }
    }

    /**
     * Where the first whole frame of {@code bytes} ends, as the simulated reader judges frames
     * (by their length fields): its end, 0 when no frame is whole, -1 when other bytes come
     * before it.
     */
    static int frameEnd(byte[] bytes) {
        load();
        return nativeFrameEnd(bytes);
    }

    /** The name the bridge gives an answer kind's number, or null when it knows no such kind. */
    static String kindName(int code) {
        load();
        return nativeKindName(code);
    }

    private static native int nativeFrameEnd(byte[] bytes);

    private static native long nativeStart();

    private static native String nativeDevicePath(long handle);

    private static native boolean nativeEnqueue(
        long handle, int kind, byte[] bytes, int[] pieceSizes, int[] pauses);

    private static native byte[] nativeTakeCommand(long handle, int timeoutMillis);

    private static native int nativeCommandCount(long handle);

    /** The first byte of nativeReplay's refusal when the file cannot be read. */
    private static final byte REFUSED_UNREADABLE = 1;

    /** How this JVM names files to the system (sun.jnu.encoding), as java.io and java.nio do. */
    private static Charset fileNames() {
        String name = System.getProperty("sun.jnu.encoding");
        try {
            return name == null ? Charset.defaultCharset() : Charset.forName(name);
        } catch (IllegalArgumentException e) {
            return Charset.defaultCharset();
        }
    }

    /**
     * Serves the recording at path (its name's bytes); null, or the refusal: a byte saying
     * whether the file could not be read (REFUSED_UNREADABLE) or is no recording, then the
     * message's bytes.
     */
    private static native byte[] nativeReplay(long handle, byte[] path, int match);

    private static native void nativeRespond(long handle, SimulatedReader reader);

    private static native void nativeFill(
        long reply, int kind, byte[] bytes, int[] pieceSizes, int[] pauses);

    private static native void nativeSpeed(long handle, int baud);

    private static native String nativeKindName(int code);

    private static native void nativeHangUp(long handle);

    private static native void nativeFree(long handle);
}
