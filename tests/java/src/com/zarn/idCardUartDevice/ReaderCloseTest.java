package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.ExchangeTest.COMMAND;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.zarn.idCardUartDevice.ExchangeException.Reason;
import idcardtest.support.SimReader;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;
import org.junit.jupiter.api.Test;

/**
 * close() from another thread: a waiting exchange ends with CLOSED well before its limits, the
 * line is closed only once the exchange has let go of it, and a close racing with an
 * exchange's own end never yields a crash or a wrong answer.
 */
class ReaderCloseTest {
    /** How soon a closed exchange ends: 100 ms promised, more allowed for a loaded machine. */
    static final long CLOSED_WITHIN_MS = 1000;

    /** Runs the exchange on a thread of its own; its outcome, and when it ended (ns). */
    static final class Outcome {
        volatile byte[] answer;
        volatile ExchangeException failure;
        volatile long endedNanos;
    }

    static CompletableFuture<Outcome> exchangeAside(
        ExecutorService pool, IdCardReader reader, byte[] command) {
        CompletableFuture<Outcome> done = new CompletableFuture<>();
        pool.execute(() -> {
            Outcome o = new Outcome();
            try {
                o.answer = reader.exchange(command);
            } catch (ExchangeException e) {
                o.failure = e;
            } catch (RuntimeException e) {
                done.completeExceptionally(e);
                return;
            }
            o.endedNanos = System.nanoTime();
            done.complete(o);
        });
        return done;
    }

    /** Closes the reader once the exchange waits; how long the exchange took to end after it. */
    static long closeWhileWaiting(
        ReaderLines.Line line, byte[] command, Reason reason, String message) throws Exception {
        ExecutorService pool = Executors.newSingleThreadExecutor();
        try {
            IdCardReader reader = IdCardReader.open(line.path());
            CompletableFuture<Outcome> done = exchangeAside(pool, reader, command);
            Thread.sleep(300);
            assertFalse(done.isDone(), "the exchange should still wait");
            long closed = System.nanoTime();
            reader.close();
            Outcome o = done.get(5, TimeUnit.SECONDS);
            long ms = (o.endedNanos - closed) / 1_000_000;
            assertEquals(reason, o.failure.reason());
            assertTrue(o.failure.getMessage().matches(message), o.failure.getMessage());
            assertEquals(0, o.failure.received().length);
            assertFalse(reader.isOpen());
            assertFalse(ReaderLines.holds(line.path()), "the line is still open");
            System.out.printf("closed exchange ended %d ms after close()%n", ms);
            return ms;
        } finally {
            pool.shutdownNow();
        }
    }

    @Test
    void closeEndsASilentExchange() throws Exception {
        try (ReaderLines.Line line = ReaderLines.sim("silent")) {
            long ms = closeWhileWaiting(line, COMMAND, Reason.CLOSED,
                "reader closed while the answer was awaited, after 0 bytes");
            assertTrue(ms < CLOSED_WITHIN_MS, "ended " + ms + " ms after close()");
        }
    }

    @Test
    void closeEndsAStalledSend() throws Exception {
        try (ReaderLines.Line line = ReaderLines.stalled()) {
            long ms = closeWhileWaiting(line, ReaderLines.command(65535), Reason.CLOSED,
                "reader closed while sending, after \\d+ of 65542 bytes");
            assertTrue(ms < CLOSED_WITHIN_MS, "ended " + ms + " ms after close()");
        }
    }

    /** An exchange waiting for its turn behind a silent one gets CLOSED too. */
    @Test
    void exchangeWaitingItsTurnIsClosedToo() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(2);
        try (SimReader sim = SimReader.start("silent")) {
            IdCardReader reader = IdCardReader.open(sim.path());
            CompletableFuture<Outcome> first = exchangeAside(pool, reader, COMMAND);
            Thread.sleep(100);
            CompletableFuture<Outcome> second = exchangeAside(pool, reader, COMMAND);
            Thread.sleep(200);
            reader.close();
            for (CompletableFuture<Outcome> done : List.of(first, second)) {
                Outcome o = done.get(CLOSED_WITHIN_MS, TimeUnit.MILLISECONDS);
                assertEquals(Reason.CLOSED, o.failure.reason());
            }
            assertEquals(1, sim.stop().commands(), "the second command was never sent");
        } finally {
            pool.shutdownNow();
        }
    }

    /**
     * 1000 exchanges, each with a close() from another thread at a random moment around its
     * end: every exchange either returns the whole answer or fails with CLOSED, and no
     * descriptor stays open. The moments spread over twice an exchange's time on this machine,
     * so that both outcomes come up: without both there was no race.
     */
    @Test
    void closeRacingTheExchangesEnd() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(2);
        Random random = new Random(20);
        int answered = 0, closed = 0;
        try (SimReader sim = SimReader.start("answer")) {
            List<String> before = ReaderLines.openDescriptors();
            long[] took = new long[21];
            for (int i = 0; i < took.length; i++) {
                try (IdCardReader reader = IdCardReader.open(sim.path())) {
                    long start = System.nanoTime();
                    assertArrayEquals(IdCardReaderTest.ANSWER,
                        exchangeAside(pool, reader, COMMAND).get(10, TimeUnit.SECONDS).answer);
                    took[i] = System.nanoTime() - start;
                }
            }
            Arrays.sort(took);
            long window = 2 * took[took.length / 2];
            for (int i = 0; i < 1000; i++) {
                IdCardReader reader = IdCardReader.open(sim.path());
                long delay = (long) (random.nextDouble() * window);
                CompletableFuture<Outcome> done = exchangeAside(pool, reader, COMMAND);
                Future<?> closer = pool.submit(() -> {
                    LockSupport.parkNanos(delay);
                    reader.close();
                });
                Outcome o = done.get(10, TimeUnit.SECONDS);
                closer.get(10, TimeUnit.SECONDS);
                if (o.failure == null) {
                    assertArrayEquals(IdCardReaderTest.ANSWER, o.answer, "try " + i);
                    answered++;
                } else if (o.failure.reason() == Reason.CLOSED) {
                    closed++;
                } else {
                    fail("try " + i + ": " + o.failure.reason() + ": " + o.failure.getMessage());
                }
            }
            System.out.printf(
                "close racing the end (closes within %d us): %d answered, %d closed%n",
                window / 1000, answered, closed);
            assertTrue(answered > 0 && closed > 0,
                "both outcomes: " + answered + " answered, " + closed + " closed");
            assertEquals(before, ReaderLines.openDescriptors());
        } finally {
            pool.shutdownNow();
        }
    }
}
