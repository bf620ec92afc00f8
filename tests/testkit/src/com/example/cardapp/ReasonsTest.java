package com.example.cardapp;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zarn.idCardUartDevice.ExchangeException;
import com.zarn.idCardUartDevice.ExchangeException.Reason;
import com.zarn.idCardUartDevice.IdCardReader;
import com.zarn.idCardUartDevice.testing.Answer;
import com.zarn.idCardUartDevice.testing.SimulatedReader;
import java.util.Arrays;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.BiConsumer;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Each way an exchange fails, staged with the kit: the reason, how soon it came, and the bytes
 * received() holds.
 */
class ReasonsTest {
    static final int LIMIT_MS = 300;
    /** Room for a loaded machine above each time an outcome is due. */
    static final long SLACK_MS = 1500;

    static final byte[] OK = Frames.of(0x00, 0x00, 0x90);
    static final byte[] HEAD = Arrays.copyOf(OK, 8);
    static final byte[] HUGE = {
        (byte) 0xAA, (byte) 0xAA, (byte) 0xAA, (byte) 0x96, 0x69, 0x0D, (byte) 0xAC};

    /** How the reader is made to fail the exchange. */
    interface Stage extends BiConsumer<SimulatedReader, IdCardReader> {}

    static Stream<Arguments> reasons() {
        return Stream.of(
            // nothing queued: the reader stays silent
            Arguments.of(Reason.NO_ANSWER,
                (Stage) (sim, r) -> sim.enqueue(Answer.silence()), LIMIT_MS, new byte[0]),
            Arguments.of(Reason.INCOMPLETE_ANSWER,
                (Stage) (sim, r) -> sim.enqueue(Answer.raw(HEAD)), LIMIT_MS, HEAD),
            Arguments.of(Reason.NOT_A_FRAME,
                (Stage) (sim, r)
                    -> sim.enqueue(Answer.raw(new byte[] {1, 2, 3})),
                LIMIT_MS, new byte[0]),
            Arguments.of(
                Reason.ANSWER_TOO_LONG, (Stage) (sim, r) -> sim.enqueue(Answer.raw(HUGE)), 0, HUGE),
            Arguments.of(Reason.BYTES_BEYOND_FRAME,
                (Stage) (sim, r)
                    -> sim.enqueue(Answer.frame(OK).followedBy(new byte[] {7, 7})),
                0, OK),
            Arguments.of(
                Reason.LINE_GONE, (Stage) (sim, r) -> sim.enqueue(Answer.hangUp()), 0, new byte[0]),
            Arguments.of(Reason.CLOSED, (Stage) (sim, r) -> closeSoon(r), 200, new byte[0]));
    }

    static void closeSoon(IdCardReader reader) {
        Thread t = new Thread(() -> {
            try {
                Thread.sleep(200);
            } catch (InterruptedException e) {
                return;
            }
            reader.close();
        });
        t.start();
    }

    @ParameterizedTest
    @MethodSource("reasons")
    void eachReasonStaged(Reason reason, Stage stage, long dueMs, byte[] received)
        throws Exception {
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            stage.accept(sim, reader);
            long t0 = System.nanoTime();
            ExchangeException e = assertThrows(
                ExchangeException.class, () -> reader.exchange(CardReadTest.FIND, LIMIT_MS));
            long ms = (System.nanoTime() - t0) / 1_000_000;
            assertEquals(reason, e.reason(), e.getMessage());
            assertArrayEquals(received, e.received(), Frames.hex(e.received()));
            assertTrue(ms >= dueMs - 20 && ms <= dueMs + SLACK_MS, ms + " ms");
            assertArrayEquals(CardReadTest.FIND, sim.takeCommand(1000));
        }
    }

    /** The kit's close while the app waits: the exchange ends with LINE_GONE at once. */
    @org.junit.jupiter.api.Test
    void closingTheKitEndsAWaitingExchange() throws Exception {
        ExecutorService pool = Executors.newSingleThreadExecutor();
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            Future<ExchangeException> waiting =
                pool.submit(()
                                -> assertThrows(ExchangeException.class,
                                    () -> reader.exchange(CardReadTest.FIND)));
            assertArrayEquals(CardReadTest.FIND, sim.takeCommand(2000));
            long t0 = System.nanoTime();
            sim.close();
            ExchangeException e = waiting.get();
            long ms = (System.nanoTime() - t0) / 1_000_000;
            assertEquals(Reason.LINE_GONE, e.reason());
            assertTrue(ms <= 100 + SLACK_MS, ms + " ms");
            assertThrows(IllegalStateException.class, () -> sim.enqueue(OK));
        } finally {
            pool.shutdownNow();
        }
    }
}
