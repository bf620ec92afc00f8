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

    /** A command frame of the card read, by its body. */
    static byte[] command(int... body) {
        return Answer.withBody(body).bytes();
    }

    static final byte[] FIND = command(0x20, 0x01, 0x22);
    static final byte[] SELECT = command(0x20, 0x02, 0x21);
    static final byte[] READ = command(0x30, 0x01, 0x32);

    /** A recording of FIND, SELECT and READ, each answered with a frame of its own. */
    Path cardRead() throws IOException {
        Path recording = dir.resolve("card.rec");
        String text = "# idcard recording 1\n";
        int t = 0;
        int n = 0;
        for (byte[] c : new byte[][] {FIND, SELECT, READ}) {
            text += t + " app>reader " + idcardtest.support.Frames.hex(c) + "\n";
            text += (t + 5000) + " reader>app "
                + idcardtest.support.Frames.hex(command(0x00, 0x00, 0x90, ++n)) + "\n";
            t += 100000;
        }
        Files.write(recording, text.getBytes(StandardCharsets.US_ASCII));
        return recording;
    }

    /**
     * A command the app retries: by command, every later one is still answered with its own
     * recorded answer; by order (the default), the retry puts every later one out of step.
     */
    @Test
    void aRetriedCommandIsAnsweredByCommandNotByOrder() throws Exception {
        Path recording = cardRead();
        for (SimulatedReader.Match match : new SimulatedReader.Match[] {
                 null, SimulatedReader.Match.ORDER, SimulatedReader.Match.COMMAND}) {
            boolean byCommand = match == SimulatedReader.Match.COMMAND;
            try (SimulatedReader sim = SimulatedReader.start();
                 IdCardReader reader = IdCardReader.open(sim.devicePath())) {
                if (match == null) {
                    sim.replay(recording);
                } else {
                    sim.replay(recording, match);
                }
                assertArrayEquals(command(0x00, 0x00, 0x90, 1), reader.exchange(FIND), "" + match);
                // The retry: no FIND is left in the recording, and by order it stands in
                // SELECT's place.
                assertEquals(Reason.NO_ANSWER,
                    assertThrows(ExchangeException.class, () -> reader.exchange(FIND, 150))
                        .reason());
                for (int i = 0; i < 2; i++) {
                    byte[] c = i == 0 ? SELECT : READ;
                    if (byCommand) {
                        assertArrayEquals(
                            command(0x00, 0x00, 0x90, i + 2), reader.exchange(c, 2000), "" + i);
                    } else {
                        assertEquals(Reason.NO_ANSWER,
                            assertThrows(ExchangeException.class, () -> reader.exchange(c, 150))
                                .reason(),
                            match + " " + i);
                    }
                }
                assertEquals(4, sim.commandCount());
            }
        }
    }

    /** Files that are no recording end the replay at once with the reason, memory untouched. */
    @Test
    void whatIsNoRecordingIsRefusedAtOnce() throws Exception {
        try (SimulatedReader sim = SimulatedReader.start()) {
            long t0 = System.nanoTime();
            assertEquals("/dev/zero:1: not an idcard recording: the first line is not "
                    + "'# idcard recording 1'",
                assertThrows(
                    IllegalArgumentException.class, () -> sim.replay(Paths.get("/dev/zero")))
                    .getMessage());
            assertTrue(ReaderLines.millisSince(t0) < 1000, ReaderLines.millisSince(t0) + " ms");
            assertEquals(dir + ": cannot read: Is a directory",
                assertThrows(IOException.class, () -> sim.replay(dir)).getMessage());
            Path longLine = dir.resolve("long.rec");
            byte[] text = new byte[1 << 20];
            java.util.Arrays.fill(text, (byte) '0');
            byte[] head = "# idcard recording 1\n0 app>reader ".getBytes(StandardCharsets.US_ASCII);
            System.arraycopy(head, 0, text, 0, head.length);
            Files.write(longLine, text);
            assertEquals(longLine + ":2: a line of more than 524288 characters",
                assertThrows(IllegalArgumentException.class, () -> sim.replay(longLine))
                    .getMessage());
        }
    }

    /**
     * A file named with characters beyond the Basic Multilingual Plane (an emoji, as people name
     * files) is that file, and such a character in a bad line is told whole, the words after it
     * too. Where the JVM's file names are not UTF-8 no such name can be made.
     */
    @Test
    void namesAndTextBeyondTheBmp() throws Exception {
        org.junit.jupiter.api.Assumptions.assumeTrue(
            "UTF-8".equals(System.getProperty("sun.jnu.encoding")),
            "file names of this JVM: " + System.getProperty("sun.jnu.encoding"));
        Path named = dir.resolve("读卡 \uD83D\uDE00.rec");
        Files.write(named,
            ("# idcard recording 1\n0 app>reader " + idcardtest.support.Frames.hex(COMMAND)
                + "\n5 reader>app aaaaaa9669000390009f\n")
                .getBytes(StandardCharsets.US_ASCII));
        Path bad = dir.resolve("bad \uD83D\uDE00.rec");
        Files.write(bad,
            "# idcard recording 1\n\uD83D\uDE00 app>reader aa\n".getBytes(StandardCharsets.UTF_8));
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            sim.replay(named);
            assertArrayEquals(RECORDED, reader.exchange(COMMAND));
            assertEquals(bad + ":2: time '\uD83D\uDE00' is not a whole number of microseconds",
                assertThrows(IllegalArgumentException.class, () -> sim.replay(bad)).getMessage());
        }
    }

    /** A stall: the app's next command is not taken, its send fills the line and times out. */
    @Test
    void aStallEndsTheSendAtItsLimit() throws Exception {
        byte[] big = ReaderLines.command(65535);
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            sim.enqueue(OK);
            sim.enqueue(Answer.stall());
            assertArrayEquals(OK, reader.exchange(COMMAND));
            long t0 = System.nanoTime();
            ExchangeException e =
                assertThrows(ExchangeException.class, () -> reader.exchange(big, 200));
            long ms = ReaderLines.millisSince(t0);
            assertEquals(Reason.SEND_TIMED_OUT, e.reason(), e.getMessage());
            assertTrue(ms >= 9900 && ms < 20000, ms + " ms");
            assertEquals(1, sim.commandCount());
        }
    }

    /** A test's own function answers each command by what came, and its failure is not lost. */
    @Test
    void respondAnswersByWhatCame() throws Exception {
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            sim.enqueue(Answer.hangUp()); // the function takes the queue's place
            sim.respond(c
                -> c[7] == 0x20 ? Answer.withBody(c[8], 0x00, 0x90).inPieces(4) : Answer.silence());
            assertArrayEquals(command(0x01, 0x00, 0x90), reader.exchange(FIND));
            assertArrayEquals(command(0x02, 0x00, 0x90), reader.exchange(SELECT));
            assertEquals(Reason.NO_ANSWER,
                assertThrows(ExchangeException.class, () -> reader.exchange(READ, 100)).reason());
        }
        SimulatedReader sim = SimulatedReader.start();
        try (IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            sim.respond(c -> { throw new IllegalStateException("the test's own mistake"); });
            assertEquals(Reason.NO_ANSWER,
                assertThrows(ExchangeException.class, () -> reader.exchange(FIND, 100)).reason());
        }
        IllegalStateException e = assertThrows(IllegalStateException.class, sim::close);
        assertEquals("the test's own mistake", e.getCause().getMessage());
        sim.close(); // once
    }

    /**
     * The kit closed while its function is still at work, from another thread or by the function
     * itself: the app's exchange ends with LINE_GONE then, not when the function returns, nor at
     * its own limit.
     */
    @Test
    void closeHangsUpWhileTheFunctionWorks() throws Exception {
        java.util.concurrent.CountDownLatch called = new java.util.concurrent.CountDownLatch(1);
        java.util.concurrent.CountDownLatch released = new java.util.concurrent.CountDownLatch(1);
        ExecutorService pool = Executors.newFixedThreadPool(2);
        try {
            SimulatedReader sim = SimulatedReader.start();
            try (IdCardReader reader = IdCardReader.open(sim.devicePath())) {
                sim.respond(c -> {
                    called.countDown();
                    try {
                        released.await();
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                    return Answer.silence();
                });
                Future<Reason> exchange = pool.submit(
                    ()
                        -> assertThrows(ExchangeException.class, () -> reader.exchange(FIND, 30000))
                               .reason());
                assertTrue(called.await(10, TimeUnit.SECONDS));
                Future<?> closing = pool.submit(sim::close);
                try {
                    assertEquals(Reason.LINE_GONE, exchange.get(10, TimeUnit.SECONDS));
                } finally {
                    released.countDown();
                }
                closing.get(10, TimeUnit.SECONDS);
            }
            SimulatedReader self = SimulatedReader.start();
            try (IdCardReader reader = IdCardReader.open(self.devicePath())) {
                self.respond(c -> {
                    self.close();
                    return Answer.silence();
                });
                assertEquals(Reason.LINE_GONE,
                    assertThrows(ExchangeException.class, () -> reader.exchange(FIND, 30000))
                        .reason());
            }
            self.close();
        } finally {
            pool.shutdownNow();
        }
    }

    /** A kit set to 9600 baud answers a line at 9600, and one at the default speed with noise. */
    @Test
    void aKitAtAnotherSpeedAnswersOnlyAtIt() throws Exception {
        try (SimulatedReader sim = SimulatedReader.start()) {
            sim.speed(9600);
            sim.enqueue(OK);
            sim.enqueue(OK);
            try (IdCardReader reader = IdCardReader.open(sim.devicePath())) {
                ExchangeException e =
                    assertThrows(ExchangeException.class, () -> reader.exchange(FIND, 200));
                assertEquals(Reason.NOT_A_FRAME, e.reason(), e.getMessage());
            }
            try (IdCardReader reader =
                     IdCardReader.open(sim.devicePath(), new IdCardReader.Options().speed(9600))) {
                assertArrayEquals(OK, reader.exchange(FIND));
            }
            assertThrows(IllegalArgumentException.class, () -> sim.speed(12345));
        }
    }

    /** On a platform the kit has no natives for, it says so and which it runs on. */
    @Test
    void anotherPlatformIsToldWhatIsSupported() {
        String[][] platforms = {{"Mac OS X", "aarch64"}, {"Windows 11", "amd64"}, {"Linux", "arm"}};
        String os = System.getProperty("os.name");
        String arch = System.getProperty("os.arch");
        assertTrue(SimulatedReader.isSupported());
        try {
            for (String[] p : platforms) {
                System.setProperty("os.name", p[0]);
                System.setProperty("os.arch", p[1]);
                assertFalse(SimulatedReader.isSupported(), p[0]);
                assertEquals("the simulated reader runs on Linux x86_64 and Linux aarch64 JVMs "
                        + "only, not on " + p[0] + " " + p[1]
                        + " (assumeTrue(SimulatedReader.isSupported()) skips a test there)",
                    assertThrows(UnsupportedOperationException.class, SimulatedReader::start)
                        .getMessage());
            }
        } finally {
            System.setProperty("os.name", os);
            System.setProperty("os.arch", arch);
        }
    }

    @Test
    void withBodyBuildsTheWholeFrame() {
        assertArrayEquals(OK, Answer.withBody((byte) 0x00, (byte) 0x00, (byte) 0x90).bytes());
        assertArrayEquals(OK, Answer.withBody(0x00, 0x00, 0x90).bytes());
        byte[] most = Answer.withBody(new byte[65535]).bytes();
        assertEquals(65542, most.length);
        assertEquals((byte) 0xFF, most[5]);
        assertEquals((byte) 0xFF, most[6]);
        assertThrows(IllegalArgumentException.class, () -> Answer.withBody(new byte[65536]));
        assertThrows(IllegalArgumentException.class, () -> Answer.withBody(0x100));
    }
}
