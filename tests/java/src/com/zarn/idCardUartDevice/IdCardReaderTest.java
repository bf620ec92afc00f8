package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.ExchangeTest.COMMAND;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import idcardtest.support.Frames;
import idcardtest.support.SimReader;
import idcardtest.support.TestNative;
import java.io.IOException;
import java.lang.ref.Reference;
import java.lang.reflect.Field;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Arrays;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** A reader kept open: opening, arguments, answers, several exchanges and several readers. */
class IdCardReaderTest {
    static final byte[] ANSWER =
        Frames.bytes(0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0x90, 0x00, 0x9F);

    @TempDir Path dir;

    static Stream<Arguments> unopenable() {
        return Stream.of(Arguments.of("no-such-tty", "No such file or directory"),
            Arguments.of(".", "Is a directory"),
            Arguments.of("/dev/null", "serial get opt: Inappropriate ioctl for device"),
            Arguments.of("", "No such file or directory"));
    }

    @ParameterizedTest(name = "path \"{0}\"")
    @MethodSource("unopenable")
    void openFailureSaysThePathAndTheSystemsReason(String name, String reason) throws IOException {
        String path = name.startsWith("/") || name.isEmpty() ? name : dir.resolve(name).toString();
        IOException e = assertThrows(IOException.class, () -> IdCardReader.open(path));
        assertEquals("open " + path + ": " + reason, e.getMessage());
    }

    @Test
    void unreadableDeviceIsPermissionDenied() throws IOException {
        assumeFalse("root".equals(System.getProperty("user.name")), "root may open any file");
        Path locked = Files.createFile(dir.resolve("locked"),
            PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("---------")));
        IOException e = assertThrows(IOException.class, () -> IdCardReader.open(locked.toString()));
        assertEquals("open " + locked + ": Permission denied", e.getMessage());
    }

    @Test
    void pathWithNulNamesNoFileAndNullIsRefused() {
        try (SimReader reader = SimReader.start("echo")) {
            String path = reader.path() + "\u0000/x";
            IOException e = assertThrows(IOException.class, () -> IdCardReader.open(path));
            assertEquals("open " + path + ": No such file or directory", e.getMessage());
            assertThrows(NullPointerException.class, () -> IdCardReader.open(null));
            assertEquals(0, reader.stop().bytesReceived());
        }
    }

    static Stream<Arguments> badArguments() {
        return Stream.of(Arguments.of("6 bytes", Arrays.copyOf(COMMAND, 6), 5000,
                             "the command of 6 bytes is no whole frame"),
            Arguments.of("announces 3, holds 2", Arrays.copyOf(COMMAND, 9), 5000,
                "the command of 9 bytes is no whole frame"),
            Arguments.of("announces 0xFFFF", Frames.bytes(0xAA, 0xAA, 0xAA, 0x96, 0x69, 0xFF, 0xFF),
                5000, "the command of 7 bytes is no whole frame"),
            Arguments.of("timeout 0", COMMAND, 0, "answerTimeoutMillis must be more than 0, not 0"),
            Arguments.of(
                "timeout -1", COMMAND, -1, "answerTimeoutMillis must be more than 0, not -1"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("badArguments")
    void badArgumentsAreRefusedWithNothingSent(
        String what, byte[] command, int timeout, String message) throws Exception {
        try (SimReader sim = SimReader.start("echo");
             IdCardReader reader = IdCardReader.open(sim.path())) {
            IllegalArgumentException e = assertThrows(
                IllegalArgumentException.class, () -> reader.exchange(command, timeout));
            assertEquals(message, e.getMessage());
            assertThrows(NullPointerException.class, () -> reader.exchange(null));
            assertArrayEquals(COMMAND, reader.exchange(COMMAND)); // the echo: nothing else came
            assertEquals(COMMAND.length, sim.stop().bytesReceived());
        }
    }

    @Test
    void onlyTheAnnouncedLengthIsSentAndTheAnswerComesWhole() throws Exception {
        byte[] longer = Arrays.copyOf(COMMAND, COMMAND.length + 5);
        Arrays.fill(longer, COMMAND.length, longer.length, (byte) 0xEE);
        try (SimReader sim = SimReader.start("echo");
             IdCardReader reader = IdCardReader.open(sim.path())) {
            assertTrue(reader.isOpen());
            assertArrayEquals(COMMAND, reader.exchange(longer));
            assertEquals(COMMAND.length, sim.stop().bytesReceived());
        }
    }

    /** Ten exchanges on one open reader, each answered with its own command (echo). */
    @Test
    void tenExchangesOnOneReaderEachGetTheirOwnAnswer() throws Exception {
        try (SimReader sim = SimReader.start("echo");
             IdCardReader reader = IdCardReader.open(sim.path())) {
            for (int i = 0; i < 10; i++) {
                byte[] command = ReaderLines.command(i * 50);
                assertArrayEquals(command, reader.exchange(command), "exchange " + i);
            }
            assertEquals(10, sim.stop().commands());
        }
    }

    /**
     * An answer in pieces raises the line's wake threshold while it is awaited; afterwards, and
     * after close(), the line has the settings open() gave it.
     */
    @Test
    void lineSettingsStayAsOpenSetThem() throws Exception {
        byte[] answer = Frames.samFrame(2000, i -> i * 5);
        try (SimReader sim = SimReader.start("pieces", "--answer", Frames.hex(answer))) {
            int[] opened;
            int fd = TestNative.openTerminal(sim.path());
            assertTrue(fd >= 0, "the test's own descriptor of the line");
            // Shared: an exclusive open is refused while the test's descriptor has the line.
            IdCardReader.Options shared = new IdCardReader.Options().exclusive(false);
            try (IdCardReader reader = IdCardReader.open(sim.path(), shared)) {
                opened = TestNative.terminalSettings(fd);
                assertEquals(250, opened[4], "VMIN");
                assertEquals(1, opened[5], "VTIME");
                assertArrayEquals(answer, reader.exchange(COMMAND));
                assertArrayEquals(opened, TestNative.terminalSettings(fd));
            }
            assertArrayEquals(opened, TestNative.terminalSettings(fd));
            TestNative.close(fd);
        }
    }

    /** Two readers on two lines exchange at the same time, each with its own answers. */
    @Test
    void twoReadersOnTwoLinesOverlap() throws Exception {
        byte[] first = Frames.samFrame(300, i -> i);
        byte[] second = Frames.samFrame(400, i -> 255 - i);
        ExecutorService pool = Executors.newFixedThreadPool(2);
        try (SimReader a = SimReader.start("pieces", "--answer", Frames.hex(first));
             SimReader b = SimReader.start("pieces", "--answer", Frames.hex(second));
             IdCardReader ra = IdCardReader.open(a.path());
             IdCardReader rb = IdCardReader.open(b.path())) {
            CyclicBarrier together = new CyclicBarrier(2);
            long[][] spans = new long[2][];
            Future<?> fa = pool.submit(() -> spans[0] = run(ra, first, together));
            Future<?> fb = pool.submit(() -> spans[1] = run(rb, second, together));
            fa.get(30, TimeUnit.SECONDS);
            fb.get(30, TimeUnit.SECONDS);
            for (int i = 0; i < 5; i++) {
                long aStart = spans[0][2 * i], aEnd = spans[0][2 * i + 1];
                long bStart = spans[1][2 * i], bEnd = spans[1][2 * i + 1];
                assertTrue(aStart < bEnd && bStart < aEnd, "exchange " + i + " did not overlap");
            }
        } finally {
            pool.shutdownNow();
        }
    }

    /** Five exchanges, started together with the other thread: start and end of each. */
    static long[] run(IdCardReader reader, byte[] answer, CyclicBarrier together) throws Exception {
        long[] spans = new long[10];
        for (int i = 0; i < 5; i++) {
            together.await(10, TimeUnit.SECONDS);
            spans[2 * i] = System.nanoTime();
            assertArrayEquals(answer, reader.exchange(COMMAND));
            spans[2 * i + 1] = System.nanoTime();
        }
        return spans;
    }

    /**
     * Another reader of the line may take the answer: a failed exchange names the line's other
     * holders, as the fixed entry's log line does; one closed on purpose does not.
     */
    @Test
    void failedExchangeNamesTheLinesOtherHolders() throws Exception {
        ExecutorService worker = Executors.newSingleThreadExecutor();
        try (SimReader sim = SimReader.start("silent")) {
            IdCardReader.Options shared = new IdCardReader.Options().exclusive(false);
            try (IdCardReader second = IdCardReader.open(sim.path(), shared)) {
                IdCardReader reader = IdCardReader.open(sim.path(), shared);
                ExchangeException e =
                    assertThrows(ExchangeException.class, () -> reader.exchange(COMMAND, 200));
                assertEquals(ExchangeException.Reason.NO_ANSWER, e.reason());
                assertEquals("no answer within 200 ms, 0 bytes received; this process has it "
                        + "open 2 times",
                    e.getMessage());
                Future<ExchangeException> closed = worker.submit(
                    () -> assertThrows(ExchangeException.class, () -> reader.exchange(COMMAND)));
                Thread.sleep(200);
                reader.close();
                // Before the wait or during it, however the worker was scheduled.
                e = closed.get(5, TimeUnit.SECONDS);
                assertEquals(ExchangeException.Reason.CLOSED, e.reason());
                assertFalse(e.getMessage().contains("open 2 times"), e.getMessage());
                assertTrue(second.isOpen());
            }
        } finally {
            worker.shutdown();
        }
    }

    @Test
    void exchangeAfterCloseIsClosedAtOnce() throws Exception {
        try (SimReader sim = SimReader.start("echo")) {
            IdCardReader reader = IdCardReader.open(sim.path());
            reader.close();
            reader.close(); // any number of times
            assertFalse(reader.isOpen());
            assertFalse(ReaderLines.holds(sim.path()), "the line is closed");
            long start = System.nanoTime();
            ExchangeException e =
                assertThrows(ExchangeException.class, () -> reader.exchange(COMMAND));
            assertTrue(ReaderLines.millisSince(start) < 1000, "at once, not at a limit");
            assertEquals(ExchangeException.Reason.CLOSED, e.reason());
            assertEquals("reader closed before the exchange", e.getMessage());
            assertEquals(0, e.received().length);
            assertEquals(0, sim.stop().bytesReceived());
        }
    }

    /** A reader nobody closes is closed once it has been collected. */
    @Test
    void unreachableReaderIsClosed() throws Exception {
        try (SimReader sim = SimReader.start("echo")) {
            openAndDrop(sim.path());
            long start = System.nanoTime();
            while (ReaderLines.holds(sim.path()) && ReaderLines.millisSince(start) < 20_000) {
                System.gc();
                Thread.sleep(50);
            }
            assertFalse(ReaderLines.holds(sim.path()), "the collected reader's line is open");
        }
    }

    /** The native entries, reached past the class's checks, refuse what would read astray. */
    @Test
    void nativeEntriesCalledPastTheChecksRefuseAtOnce() throws Exception {
        Method exchange = IdCardReader.class.getDeclaredMethod(
            "nativeExchange", long.class, byte[].class, int.class, String[].class);
        Method wake = IdCardReader.class.getDeclaredMethod("nativeWake", long.class);
        Method close = IdCardReader.class.getDeclaredMethod("nativeClose", long.class);
        exchange.setAccessible(true);
        wake.setAccessible(true);
        close.setAccessible(true);
        wake.invoke(null, 0L);
        close.invoke(null, 0L);
        try (SimReader sim = SimReader.start("echo")) {
            Field lineField = IdCardReader.class.getDeclaredField("line");
            lineField.setAccessible(true);
            try (IdCardReader reader = IdCardReader.open(sim.path())) {
                Object line = lineField.get(reader);
                Field handleField = line.getClass().getDeclaredField("handle");
                handleField.setAccessible(true);
                long handle = handleField.getLong(line);
                Object[][] calls = {{0L, COMMAND, 5000, null},
                    {handle, Arrays.copyOf(COMMAND, COMMAND.length - 1), 5000, null},
                    {handle, Arrays.copyOf(COMMAND, 3), 5000, null}, {handle, null, 5000, null},
                    {handle, COMMAND, 0, null}};
                for (Object[] args : calls) {
                    InvocationTargetException e = assertThrows(
                        InvocationTargetException.class, () -> exchange.invoke(null, args));
                    assertTrue(e.getCause() instanceof IllegalArgumentException,
                        Arrays.toString(args) + ": " + e.getCause());
                }
                assertArrayEquals(COMMAND, reader.exchange(COMMAND), "the reader still works");
            }
            assertEquals(COMMAND.length, sim.stop().bytesReceived(), "nothing else was sent");
        }
    }

    /**
     * Opens a reader and exchanges on it, and checks that it holds the line while it is still
     * referenced. Once this returns nothing refers to it, and the collector may take it at once:
     * the caller can only wait for the outcome of collection.
     */
    static void openAndDrop(String path) throws Exception {
        IdCardReader reader = IdCardReader.open(path);
        assertArrayEquals(COMMAND, reader.exchange(COMMAND));
        assertTrue(ReaderLines.holds(path), "the line of a reader still referenced is open");
        Reference.reachabilityFence(reader);
    }
}
