package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.ExchangeTest.COMMAND;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zarn.idCardUartDevice.ExchangeException.Reason;
import com.zarn.idCardUartDevice.testing.Answer;
import com.zarn.idCardUartDevice.testing.SimulatedReader;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The app developers' simulated reader (the test kit) from the app's side: what it sends and
 * when, what it refuses, what it leaves behind, and how its close ends an app's exchange.
 */
class SimulatedReaderTest {
    static final byte[] OK =
        idcardtest.support.Frames.samFrame(new byte[] {0x00, 0x00, (byte) 0x90});

    static final byte[] RECORDED =
        idcardtest.support.Frames.samFrame(new byte[] {(byte) 0x90, 0x00, (byte) 0x9f});

    @TempDir Path dir;

    static int threads() throws IOException {
        try (Stream<Path> tasks = Files.list(Paths.get("/proc/self/task"))) {
            return (int) tasks.count();
        }
    }

    @Test
    void startAndCloseLeaveNothingBehind() throws Exception {
        for (int i = 0; i < 20; i++) {
            SimulatedReader.start().close(); // the JVM's own lazily made threads and files
        }
        List<String> before = ReaderLines.openDescriptors();
        int threadsBefore = threads();
        String last = null;
        for (int i = 0; i < 1000; i++) {
            SimulatedReader sim = SimulatedReader.start();
            last = sim.devicePath();
            sim.close();
            sim.close(); // again: nothing more happens
        }
        // At once: a test running beside this one may soon get the same number for a line of
        // its own.
        boolean lastStays = Files.exists(Paths.get(last));
        assertEquals(before, ReaderLines.openDescriptors());
        // The JVM starts and ends threads of its own meanwhile (compilers, pools): a thread
        // left by each cycle, or by one in a hundred, is far beyond that.
        int threadsAfter = threads();
        assertTrue(threadsAfter <= threadsBefore + 5,
            threadsBefore + " threads before, " + threadsAfter + " after");
        assertFalse(lastStays, last + " is still there");
    }

    @Test
    void piecesAndPausesGoOutAsAsked() throws Exception {
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            sim.enqueue(Answer.frame(OK).after(80).inPieces(5, 2).withGaps(60, 60));
            long t0 = System.nanoTime();
            assertArrayEquals(OK, reader.exchange(COMMAND));
            assertTrue(ReaderLines.millisSince(t0) >= 190, ReaderLines.millisSince(t0) + " ms");
            assertArrayEquals(COMMAND, sim.takeCommand());
            // Nothing queued: silent.
            assertEquals(Reason.NO_ANSWER,
                assertThrows(ExchangeException.class, () -> reader.exchange(COMMAND, 100))
                    .reason());
            assertEquals(2, sim.commandCount());
        }
    }

    /** What Answer and the reader refuse, each with the exception its caller can tell apart. */
    @Test
    void refusals() throws Exception {
        byte[] longer = java.util.Arrays.copyOf(OK, OK.length + 1);
        Object[][] cases = {
            {IllegalArgumentException.class, (Runnable) () -> Answer.frame(new byte[] {1, 2})},
            {IllegalArgumentException.class, (Runnable) () -> Answer.frame(longer)},
            {IllegalArgumentException.class,
                (Runnable) () -> Answer.frame(java.util.Arrays.copyOf(OK, 9))},
            {IllegalArgumentException.class, (Runnable) () -> Answer.frame(OK).inPieces(4, 0)},
            {IllegalArgumentException.class, (Runnable) () -> Answer.frame(OK).inPieces(8, 3)},
            {IllegalArgumentException.class, (Runnable) () -> Answer.frame(OK).withGaps(-1)},
            {IllegalArgumentException.class, (Runnable) () -> Answer.frame(OK).after(-1)},
            {IllegalStateException.class, (Runnable) () -> Answer.silence().inPieces(1)},
            {IllegalStateException.class, (Runnable) () -> Answer.hangUp().after(5)},
            {NullPointerException.class, (Runnable) () -> Answer.raw(null)},
        };
        for (Object[] c : cases) {
            @SuppressWarnings("unchecked")
            Class<? extends Throwable> expected = (Class<? extends Throwable>) c[0];
            assertThrows(expected, ((Runnable) c[1])::run);
        }
        assertEquals("1 byte beyond the announced 10 (followedBy adds bytes beyond a frame)",
            assertThrows(IllegalArgumentException.class, () -> Answer.frame(longer)).getMessage());
        Answer.frame(OK); // a whole frame is taken
        try (SimulatedReader sim = SimulatedReader.start()) {
            // One gap more than there are places between the pieces.
            assertThrows(IllegalArgumentException.class,
                () -> sim.enqueue(Answer.frame(OK).inPieces(5).withGaps(1, 2)));
            assertThrows(IllegalArgumentException.class, () -> sim.enqueue(longer));
        }
    }

    @Test
    void afterAHangUpTheKitIsClosed() throws Exception {
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            sim.enqueue(Answer.hangUp());
            assertEquals(Reason.LINE_GONE,
                assertThrows(ExchangeException.class, () -> reader.exchange(COMMAND)).reason());
            assertFalse(Files.exists(Paths.get(sim.devicePath())));
            assertThrows(IllegalStateException.class, () -> sim.enqueue(OK));
            assertArrayEquals(COMMAND, sim.takeCommand(1000));
        }
    }

    @Test
    void closeEndsTheAppsWaitingExchangeWithLineGone() throws Exception {
        ExecutorService pool = Executors.newSingleThreadExecutor();
        SimulatedReader sim = SimulatedReader.start();
        try (IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            Future<ReaderCloseTest.Outcome> waiting =
                ReaderCloseTest.exchangeAside(pool, reader, COMMAND);
            assertArrayEquals(COMMAND, sim.takeCommand(5000));
            long t0 = System.nanoTime();
            sim.close();
            ReaderCloseTest.Outcome o = waiting.get(10, TimeUnit.SECONDS);
            assertEquals(Reason.LINE_GONE, o.failure.reason());
            long ms = TimeUnit.NANOSECONDS.toMillis(o.endedNanos - t0);
            assertTrue(ms <= ReaderCloseTest.CLOSED_WITHIN_MS, ms + " ms");
            // What came before the close can still be taken, then nothing more comes.
            assertNull(sim.takeCommand(10));
            assertThrows(IllegalStateException.class, sim::takeCommand);
            assertEquals(1, sim.commandCount());
        } finally {
            sim.close();
            pool.shutdownNow();
        }
    }

    @Test
    void takeCommandWaitsUntilInterrupted() throws Exception {
        try (SimulatedReader sim = SimulatedReader.start()) {
            Thread self = Thread.currentThread();
            CompletableFuture.runAsync(() -> {
                try {
                    Thread.sleep(150);
                } catch (InterruptedException e) {
                    return;
                }
                self.interrupt();
            });
            long t0 = System.nanoTime();
            assertThrows(InterruptedException.class, sim::takeCommand);
            assertTrue(ReaderLines.millisSince(t0) >= 100);
            long t1 = System.nanoTime();
            assertNull(sim.takeCommand(200));
            assertTrue(ReaderLines.millisSince(t1) >= 190);
        }
    }

    /**
     * A replay answers the recorded commands; one that differs gets nothing, and takes its
     * recorded place.
     */
    @Test
    void replayAnswersAsRecorded() throws Exception {
        Path recording = dir.resolve("two.rec");
        String command = idcardtest.support.Frames.hex(COMMAND);
        Files.write(recording,
            ("# idcard recording 1\n"
                + "0 app>reader " + command + "\n"
                + "5000 reader>app aaaaaa9669\n"
                + "45000 reader>app 000390009f\n"
                + "90000 app>reader 0102\n"
                + "95000 reader>app 07\n"
                + "99000 app>reader " + command + "\n"
                + "100000 reader>app aaaaaa9669000390009f\n")
                .getBytes(StandardCharsets.US_ASCII));
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            sim.enqueue(Answer.silence()); // the recording takes the queue's place
            sim.replay(recording);
            long t0 = System.nanoTime();
            assertArrayEquals(RECORDED, reader.exchange(COMMAND));
            assertTrue(ReaderLines.millisSince(t0) >= 40);
            assertEquals(Reason.NO_ANSWER,
                assertThrows(ExchangeException.class, () -> reader.exchange(COMMAND, 200))
                    .reason());
            assertArrayEquals(RECORDED, reader.exchange(COMMAND));
            assertEquals(Reason.NO_ANSWER, // past the end: silent
                assertThrows(ExchangeException.class, () -> reader.exchange(COMMAND, 100))
                    .reason());
            for (int i = 0; i < 4; i++) {
                assertArrayEquals(COMMAND, sim.takeCommand(1000));
            }
        }
        Supplier<Path> bad = () -> dir.resolve("bad.rec");
        Files.write(bad.get(),
            "# idcard recording 1\n0 app>reader 00\n1 sideways 00\n".getBytes(
                StandardCharsets.US_ASCII));
        try (SimulatedReader sim = SimulatedReader.start()) {
            assertEquals(bad.get() + ":3: unknown direction 'sideways' (app>reader or reader>app)",
                assertThrows(IllegalArgumentException.class, () -> sim.replay(bad.get()))
                    .getMessage());
            assertThrows(IOException.class, () -> sim.replay(dir.resolve("none.rec")));
        }
    }
}
