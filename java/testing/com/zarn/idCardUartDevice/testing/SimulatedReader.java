package com.zarn.idCardUartDevice.testing;

import com.zarn.idCardUartDevice.NativeLoader;
import java.io.Closeable;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.concurrent.TimeUnit;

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
 * silent. All methods may be called from any thread.
 */
public final class SimulatedReader implements Closeable {
    static {
        NativeLoader.load("IdentityCardUartSim");
    }

    /** How long one native wait for a command lasts, so that an interrupt is seen soon. */
    private static final int WAIT_SLICE_MILLIS = 50;

    private final String devicePath;
    private long handle; // guarded by this; 0 once freed
    private int calls; // native calls under way on handle; guarded by this
    private boolean closed; // guarded by this
    private int commandsAtClose; // guarded by this
    private final ArrayDeque<byte[]> left = new ArrayDeque<>(); // commands kept at close

    private SimulatedReader(long handle) {
        this.handle = handle;
        this.devicePath = nativeDevicePath(handle);
    }

    /**
     * A new reader, serving on a thread of its own.
     *
     * @throws IllegalStateException when no pseudo-terminal can be had
     * @throws UnsatisfiedLinkError when the kit's native library cannot be loaded (a platform
     *     other than Linux x86_64, say)
     */
    public static SimulatedReader start() {
        return new SimulatedReader(nativeStart());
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
            if (h == 0 || !nativeEnqueue(h, answer.kind.ordinal(), answer.bytes(), sizes, pauses)) {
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
     * Answers as the recording says from the next command on, in place of the queue: each
     * command received is matched with the recording's next one and gets its recorded answer,
     * in its recorded pieces and pauses; a command that differs gets no answer, and the next
     * command is matched with the recorded one after it. After the last one the reader is
     * silent. {@link #takeCommand} still returns every command.
     *
     * @throws IOException when the file cannot be read
     * @throws IllegalArgumentException when it is no recording, or a line is bad; the message
     *     reads {@code FILE:LINE: why}
     * @throws IllegalStateException when the reader is closed
     */
    public void replay(Path recording) throws IOException {
        byte[] text = Files.readAllBytes(recording);
        long h = enter();
        try {
            if (h == 0) {
                throw new IllegalStateException("the simulated reader is closed");
            }
            String refused = nativeReplay(h, text, recording.toString());
            if (refused != null) {
                throw new IllegalArgumentException(refused);
            }
        } finally {
            leave(h);
        }
    }

    /**
     * Hangs the line up and stops the reader: an exchange waiting on it ends at once with
     * {@code LINE_GONE}. Commands not yet taken can still be taken. Any number of times.
     */
    @Override
    public void close() {
        long h;
        synchronized (this) {
            if (closed) {
                return;
            }
            closed = true;
            h = handle;
            calls++;
        }
        // First the line, whatever else is under way: the app's exchange ends now.
        nativeHangUp(h);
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
        return nativeFrameEnd(bytes);
    }

    private static native int nativeFrameEnd(byte[] bytes);

    private static native long nativeStart();

    private static native String nativeDevicePath(long handle);

    private static native boolean nativeEnqueue(
        long handle, int kind, byte[] bytes, int[] pieceSizes, int[] pauses);

    private static native byte[] nativeTakeCommand(long handle, int timeoutMillis);

    private static native int nativeCommandCount(long handle);

    private static native String nativeReplay(long handle, byte[] text, String name);

    private static native void nativeHangUp(long handle);

    private static native void nativeFree(long handle);
}
