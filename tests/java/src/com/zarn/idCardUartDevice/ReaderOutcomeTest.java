package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.ExchangeTest.COMMAND;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zarn.idCardUartDevice.ExchangeException.Reason;
import idcardtest.support.Frames;
import idcardtest.support.TestNative;
import java.util.Arrays;
import java.util.List;
import java.util.function.Supplier;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * What the reader does, and the reason, time, message and received bytes of the failed
 * exchange it causes. Times: "at once" is well before any limit; "at the limit" is the limit
 * given (within LIMIT_SLACK_MS, room for a loaded machine).
 */
@Tag("slow")
class ReaderOutcomeTest {
    static final int AT_ONCE = -1;
    // How far past its limit, the default or a custom one, an exchange may end: the library
    // keeps a limit to within a few ms; this is the slack of a loaded 2-core machine, still far
    // from the 5 s a forgotten limit would take.
    static final int LIMIT_SLACK_MS = 500;
    static final byte[] NOTHING = new byte[0];
    static final byte[] BEGUN = Frames.bytes(0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x10, 0x01, 0x02);
    static final byte[] TOO_LONG = Frames.bytes(0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x0D, 0xAC);
    static final byte[] ANSWER = IdCardReaderTest.ANSWER;
    static final byte[] BIG = ReaderLines.command(65535);

    static Arguments row(String behaviour, Supplier<ReaderLines.Line> line, byte[] command,
        int timeout, Reason reason, int takesMs, String message, byte[] received) {
        return Arguments.of(behaviour, line, command, timeout, reason, takesMs, message, received);
    }

    static String words(String text) {
        return Pattern.quote(text);
    }

    static Stream<Arguments> behaviours() {
        return Stream.of(row("silent, the default limit",
                             ()
                                 -> ReaderLines.sim("silent"),
                             COMMAND, 0, Reason.NO_ANSWER, 5000,
                             words("no answer within 5 s, 0 bytes received"), NOTHING),
            row("silent, 300 ms",
                ()
                    -> ReaderLines.sim("silent"),
                COMMAND, 300, Reason.NO_ANSWER, 300,
                words("no answer within 300 ms, 0 bytes received"), NOTHING),
            row("a frame begun, never finished",
                ()
                    -> ReaderLines.sim("answer", "--answer", Frames.hex(BEGUN)),
                COMMAND, 300, Reason.INCOMPLETE_ANSWER, 300,
                words("no complete answer within 300 ms: 9 of the announced 23 bytes received"),
                BEGUN),
            row("bytes that cannot begin a frame",
                ()
                    -> ReaderLines.sim("answer", "--answer", "11 22 33"),
                COMMAND, 300, Reason.NOT_A_FRAME, 300,
                words("no answer within 300 ms: 3 bytes came that did not begin with the "
                    + "preamble aa aa aa 96 69"),
                NOTHING),
            row("a frame announcing 3507 bytes",
                ()
                    -> ReaderLines.sim("answer", "--answer", Frames.hex(TOO_LONG)),
                COMMAND, 0, Reason.ANSWER_TOO_LONG, AT_ONCE,
                words("answer refused: it announces 3507 bytes, more than 2500"), TOO_LONG),
            row("two bytes after the frame",
                ()
                    -> ReaderLines.sim("toolong"),
                COMMAND, 300, Reason.BYTES_BEYOND_FRAME, 300,
                words("2 bytes beyond the announced 10"), ANSWER),
            row("hangs up",
                ()
                    -> ReaderLines.sim("hangup"),
                COMMAND, 0, Reason.LINE_GONE, AT_ONCE, words("line gone after 0 bytes: hang-up"),
                NOTHING),
            row("reads nothing, 64 KB command", ReaderLines::stalled, BIG, 0, Reason.SEND_TIMED_OUT,
                10_000, "command not sent within 10 s: \\d+ of 65542 bytes went out", NOTHING));
    }

    /** The native entry gives a reason as its ordinal: the failures' numbers in the library. */
    @Test
    void reasonsAreTheLibrarysFailuresInTheirOrder() {
        assertEquals(List.of(TestNative.exchangeFailureNames()),
            Arrays.stream(Reason.values()).map(Reason::name).collect(Collectors.toList()));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("behaviours")
    void readerBehaviourEndsTheExchangeForItsReason(String behaviour,
        Supplier<ReaderLines.Line> peer, byte[] command, int timeout, Reason reason, int takesMs,
        String message, byte[] received) throws Exception {
        try (ReaderLines.Line line = peer.get();
             IdCardReader reader = IdCardReader.open(line.path())) {
            long start = System.nanoTime();
            ExchangeException e = assertThrows(ExchangeException.class, () -> {
                if (timeout > 0) {
                    reader.exchange(command, timeout);
                } else {
                    reader.exchange(command);
                }
            });
            long ms = ReaderLines.millisSince(start);
            assertEquals(reason, e.reason());
            assertTrue(e.getMessage().matches(message), "message: " + e.getMessage());
            assertArrayEquals(received, e.received(), "received()");
            if (takesMs == AT_ONCE) {
                assertTrue(ms < 1000, "ended after " + ms + " ms, not at once");
            } else {
                assertTrue(ms >= takesMs && ms < takesMs + LIMIT_SLACK_MS,
                    "ended after " + ms + " ms, not at the limit of " + takesMs + " ms");
            }
            assertTrue(reader.isOpen(), "a failed exchange leaves the reader open");
        }
    }
}
