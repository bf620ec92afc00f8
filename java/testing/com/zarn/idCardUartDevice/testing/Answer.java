package com.zarn.idCardUartDevice.testing;

import java.util.Arrays;

/**
 * What a {@link SimulatedReader} does with one command: answer it with a frame (cut into
 * pieces, with pauses, with bytes beyond it), with any bytes, not at all, by hanging the line
 * up, or by taking no more bytes. Answers are values: each method returns a new one.
 *
 * <pre>{@code
 * reader.enqueue(Answer.withBody(0x00, 0x00, 0x90).inPieces(5, 2).withGaps(30, 30).after(10));
 * }</pre>
 */
public final class Answer {
    /** The kinds of answer, each with the number the kit's bridge knows it by. */
    enum Kind {
        PLAY(0),
        SILENCE(1),
        HANG_UP(2),
        STALL(3);

        final int code;

        Kind(int code) {
            this.code = code;
        }
    }

    /** The most bytes a frame's body can have: its length is two bytes. */
    private static final int MOST_BODY = 0xFFFF;

    private static final int[] NONE = new int[0];

    final Kind kind;
    private final byte[] bytes;
    private final int[] sizes;
    private final int[] gaps;
    private final int afterMillis;
    private final byte[] beyond;

    private Answer(
        Kind kind, byte[] bytes, int[] sizes, int[] gaps, int afterMillis, byte[] beyond) {
        this.kind = kind;
        this.bytes = bytes;
        this.sizes = sizes;
        this.gaps = gaps;
        this.afterMillis = afterMillis;
        this.beyond = beyond;
    }

    /**
     * One whole security-module frame: AA AA AA 96 69, the body's length (2 bytes, big-endian)
     * and exactly that many bytes, written at once.
     *
     * @throws IllegalArgumentException when {@code frame} is not one whole frame
     * @throws NullPointerException when {@code frame} is null
     */
    public static Answer frame(byte[] frame) {
        if (frame == null) {
            throw new NullPointerException("frame");
        }
        String why = notAFrame(frame);
        if (why != null) {
            throw new IllegalArgumentException(why);
        }
        return new Answer(Kind.PLAY, frame.clone(), NONE, NONE, 0, new byte[0]);
    }

    /**
     * The security-module frame around {@code body}: AA AA AA 96 69, the body's length (2 bytes,
     * big-endian) and the body, written at once: {@code Answer.withBody(0x00, 0x00, 0x90)} is
     * the 10-byte frame {@code aaaaaa96690003000090}.
     *
     * @throws IllegalArgumentException when the body is longer than 65535 bytes, or a value is
     *     not a byte (-128 to 255)
     * @throws NullPointerException when {@code body} is null
     */
    public static Answer withBody(int... body) {
        if (body == null) {
            throw new NullPointerException("body");
        }
        byte[] b = new byte[body.length];
        for (int i = 0; i < body.length; i++) {
            if (body[i] < -128 || body[i] > 255) {
                throw new IllegalArgumentException(
                    "body[" + i + "] = " + body[i] + " is not a byte");
            }
            b[i] = (byte) body[i];
        }
        return withBody(b);
    }

    /**
     * The security-module frame around {@code body}, as {@link #withBody(int...)} makes it.
     *
     * @throws IllegalArgumentException when the body is longer than 65535 bytes
     * @throws NullPointerException when {@code body} is null
     */
    public static Answer withBody(byte... body) {
        if (body == null) {
            throw new NullPointerException("body");
        }
        if (body.length > MOST_BODY) {
            throw new IllegalArgumentException("a body of " + body.length
                + " bytes: a frame's length field holds " + MOST_BODY + " at most");
        }
        byte[] frame = new byte[7 + body.length];
        frame[0] = frame[1] = frame[2] = (byte) 0xAA;
        frame[3] = (byte) 0x96;
        frame[4] = 0x69;
        frame[5] = (byte) (body.length >> 8);
        frame[6] = (byte) body.length;
        System.arraycopy(body, 0, frame, 7, body.length);
        return new Answer(Kind.PLAY, frame, NONE, NONE, 0, new byte[0]);
    }

    /** Any bytes, framed or not, written at once (an answer too long, say). */
    public static Answer raw(byte[] bytes) {
        if (bytes == null) {
            throw new NullPointerException("bytes");
        }
        return new Answer(Kind.PLAY, bytes.clone(), NONE, NONE, 0, new byte[0]);
    }

    /** No answer to this command; the next command gets the next answer queued. */
    public static Answer silence() {
        return new Answer(Kind.SILENCE, new byte[0], NONE, NONE, 0, new byte[0]);
    }

    /**
     * The line hung up on this command: the app's exchange ends with {@code LINE_GONE}, and the
     * reader is closed from then on.
     */
    public static Answer hangUp() {
        return new Answer(Kind.HANG_UP, new byte[0], NONE, NONE, 0, new byte[0]);
    }

    /**
     * No answer, and from its turn on the reader takes no more bytes from the line until it is
     * closed: the app's sends fill the line and then wait out their limit, so an exchange ends
     * with {@code SEND_TIMED_OUT}. Queued, its turn comes as soon as the answers queued before
     * it are used (the next command is not taken); given by a {@link SimulatedReader#respond}
     * function, right after that command.
     */
    public static Answer stall() {
        return new Answer(Kind.STALL, new byte[0], NONE, NONE, 0, new byte[0]);
    }

    /**
     * The bytes cut into pieces of these sizes, in order; what is left over is one last piece.
     * Pieces go out back to back unless {@link #withGaps} sets pauses between them.
     *
     * @throws IllegalArgumentException when a size is 0 or less, or the sizes add up to more
     *     than the bytes
     */
    public Answer inPieces(int... sizes) {
        playing("inPieces");
        long sum = 0;
        for (int size : sizes) {
            if (size <= 0) {
                throw new IllegalArgumentException("a piece of " + size + " bytes");
            }
            sum += size;
        }
        if (sum > bytes.length) {
            throw new IllegalArgumentException("pieces of " + sum + " bytes in all, but the "
                + "answer has " + bytes.length);
        }
        return new Answer(kind, bytes, sizes.clone(), gaps, afterMillis, beyond);
    }

    /**
     * The pauses between the pieces, in milliseconds: the first between the first and the
     * second piece, and so on; pauses not given are 0.
     *
     * @throws IllegalArgumentException when a pause is less than 0
     */
    public Answer withGaps(int... millis) {
        playing("withGaps");
        for (int ms : millis) {
            notNegative(ms);
        }
        return new Answer(kind, bytes, sizes, millis.clone(), afterMillis, beyond);
    }

    /** The pause before the first byte, in milliseconds from the whole command's arrival. */
    public Answer after(int millis) {
        playing("after");
        notNegative(millis);
        return new Answer(kind, bytes, sizes, gaps, millis, beyond);
    }

    /** Bytes beyond the answer, written with its last piece (in the same write). */
    public Answer followedBy(byte[] extra) {
        playing("followedBy");
        if (extra == null) {
            throw new NullPointerException("extra");
        }
        return new Answer(kind, bytes, sizes, gaps, afterMillis, extra.clone());
    }

    /**
     * A copy of the bytes this answer writes, frame and what follows it, in one array (empty
     * for silence, a hang-up or a stall): for a test that compares them with what the app got,
     * or sends a frame built by {@link #withBody}.
     */
    public byte[] bytes() {
        byte[] all = Arrays.copyOf(bytes, bytes.length + beyond.length);
        System.arraycopy(beyond, 0, all, bytes.length, beyond.length);
        return all;
    }

    /** The size of each write, the bytes beyond the frame in the last one. */
    int[] pieceSizes() {
        int left = bytes.length;
        int[] out = new int[sizes.length + 1];
        int n = 0;
        for (int size : sizes) {
            out[n++] = size;
            left -= size;
        }
        if (left > 0 || n == 0) {
            out[n++] = left;
        }
        out[n - 1] += beyond.length;
        return Arrays.copyOf(out, n);
    }

    /**
     * The pause before each write: {@link #after} before the first, the gaps between.
     *
     * @throws IllegalArgumentException when there are more gaps than places between pieces
     */
    int[] pauses(int pieces) {
        if (gaps.length > pieces - 1) {
            throw new IllegalArgumentException(gaps.length + " gaps for " + pieces + " pieces");
        }
        int[] out = new int[pieces];
        out[0] = afterMillis;
        System.arraycopy(gaps, 0, out, 1, gaps.length);
        return out;
    }

    private void playing(String what) {
        if (kind != Kind.PLAY) {
            String name = kind == Kind.SILENCE ? "silence()"
                : kind == Kind.HANG_UP         ? "hangUp()"
                                               : "stall()";
            throw new IllegalStateException(
                what + " needs bytes to send, and " + name + " has none");
        }
    }

    private static void notNegative(int millis) {
        if (millis < 0) {
            throw new IllegalArgumentException("a pause of " + millis + " ms");
        }
    }

    /**
     * Why {@code b} is not one whole security-module frame, or null when it is: the simulated
     * reader's own judge of frames decides where one ends.
     */
    private static String notAFrame(byte[] b) {
        int end = SimulatedReader.frameEnd(b);
        if (end < 0 || (b.length > 0 && b[0] != (byte) 0xAA)) {
            return "not a security-module frame: it does not begin with aa aa aa 96 69"
                + " (Answer.raw sends any bytes)";
        }
        if (end == 0) {
            return "not one whole frame: " + b.length + " bytes end before the frame does"
                + " (Answer.raw sends any bytes)";
        }
        if (end < b.length) {
            int beyond = b.length - end;
            return beyond + (beyond == 1 ? " byte" : " bytes") + " beyond the announced " + end
                + " (followedBy adds bytes beyond a frame)";
        }
        return null;
    }
}
