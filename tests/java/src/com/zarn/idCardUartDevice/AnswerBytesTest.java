package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.ExchangeTest.COMMAND;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zarn.idCardUartDevice.ExchangeException.Reason;
import com.zarn.idCardUartDevice.testing.Answer;
import com.zarn.idCardUartDevice.testing.SimulatedReader;
import idcardtest.support.Frames;
import java.util.Arrays;
import org.junit.jupiter.api.Test;

/**
 * What the bytes of an answer make of a kept-open reader's exchange, whatever the reads that
 * take them: bytes behind a whole frame spoil it at the limit wherever the frame ends, and an
 * incomplete answer keeps every byte that came.
 */
class AnswerBytesTest {
    static final int LIMIT_MS = 300;
    static final byte[] BEYOND = {7, 7, 7, 7, 7};

    @Test
    void bytesBehindAFrameSpoilItAtTheLimitWhereverItEnds() throws Exception {
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            // 64 ends on a terminal's read of 64; 2500 on the room left; 65 on neither.
            for (int total : new int[] {64, 65, 2500}) {
                byte[] frame = Frames.samFrame(total - 7, i -> i * 7 + 1);
                sim.enqueue(Answer.frame(frame).followedBy(BEYOND));
                long t0 = System.nanoTime();
                ExchangeException e =
                    assertThrows(ExchangeException.class, () -> reader.exchange(COMMAND, LIMIT_MS));
                long ms = ReaderLines.millisSince(t0);
                assertEquals(Reason.BYTES_BEYOND_FRAME, e.reason(), total + " bytes");
                assertTrue(ms >= LIMIT_MS, total + " bytes: failed after " + ms + " ms");
                assertTrue(e.getMessage().contains("5 bytes beyond the announced " + total),
                    e.getMessage());
                assertArrayEquals(frame, e.received());
            }
        }
    }

    @Test
    void incompleteAnswerKeepsEveryByteThatCame() throws Exception {
        byte[] frame = Frames.samFrame(33, i -> i * 7 + 1); // 40 bytes
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            // 9 bytes, 23 ms later 11 more, then nothing: the 31 missing never come.
            sim.enqueue(Answer.raw(Arrays.copyOf(frame, 20)).inPieces(9, 11).withGaps(23));
            ExchangeException e =
                assertThrows(ExchangeException.class, () -> reader.exchange(COMMAND, LIMIT_MS));
            assertEquals(Reason.INCOMPLETE_ANSWER, e.reason());
            assertArrayEquals(Arrays.copyOf(frame, 20), e.received());
            assertTrue(
                e.getMessage().contains("20 of the announced 40 bytes received"), e.getMessage());
        }
    }
}
