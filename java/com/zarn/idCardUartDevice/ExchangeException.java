package com.zarn.idCardUartDevice;

import java.io.IOException;

/**
 * Why an {@link IdCardReader#exchange} failed: its {@link #reason()}, a message that says it in
 * words with the figures ("no answer within 5 s, 0 bytes received", "2 bytes beyond the
 * announced 10"), the same words the library's log lines use, and the answer bytes that had
 * arrived.
 */
public final class ExchangeException extends IOException {
    private static final long serialVersionUID = 1L;

    /** What ended the exchange. */
    public enum Reason {
        /** The command was not all written within 10 seconds: the line does not drain. */
        SEND_TIMED_OUT,
        /** Nothing arrived within the answer limit. */
        NO_ANSWER,
        /** An answer frame began but did not complete within the answer limit. */
        INCOMPLETE_ANSWER,
        /** Only bytes that cannot begin a frame arrived within the answer limit. */
        NOT_A_FRAME,
        /** The answer announces more than 2500 bytes; thrown as soon as its length is in. */
        ANSWER_TOO_LONG,
        /** More bytes came than the answer frame announces. */
        BYTES_BEYOND_FRAME,
        /** The line hung up, failed or went away; thrown at once, not at the limit. */
        LINE_GONE,
        /** The reader was closed before or during the exchange. */
        CLOSED,
    }

    private final Reason reason;
    private final byte[] received;

    /**
     * An exchange's failure as an app's own fake of the reader makes it: the reason, the words
     * (the library's own read as "no answer within 5 s, 0 bytes received"), and the answer bytes
     * that had arrived, copied (null for none).
     *
     * @throws NullPointerException when {@code reason} is null
     */
    public ExchangeException(Reason reason, String message, byte[] received) {
        super(message);
        if (reason == null) {
            throw new NullPointerException("reason");
        }
        this.reason = reason;
        this.received = received == null ? new byte[0] : received.clone();
    }

    /**
     * Made by the native exchange, which gives the reason by its ordinal: a look-up by name
     * would need what an app's shrinker may take away.
     */
    ExchangeException(int reason, String message, byte[] received) {
        this(Reason.values()[reason], message, received);
    }

    /** What ended the exchange. */
    public Reason reason() {
        return reason;
    }

    /**
     * A copy of the answer bytes that arrived before the exchange ended, from the start of the
     * answer frame (bytes that could not begin a frame, and bytes beyond its announced length,
     * are not kept); empty when none came or nothing was sent.
     */
    public byte[] received() {
        return received.clone();
    }
}
