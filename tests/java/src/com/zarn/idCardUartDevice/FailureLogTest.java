package com.zarn.idCardUartDevice;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import idcardtest.support.LogCapture;
import idcardtest.support.SimReader;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * A failed exchange says why in Android's log, where an app developer looks (standard error
 * goes nowhere in an app): one WARN line under "clog" per failure, each kind in its own words;
 * a successful exchange logs nothing.
 */
class FailureLogTest {
    static final int WARN = 5;
    static final byte[] COMMAND = ExchangeTest.COMMAND;

    @TempDir Path dir;

    @BeforeEach
    void capture() {
        LogCapture.start();
    }

    static LogCapture.Line warn(String message) {
        return new LogCapture.Line(WARN, "clog", message);
    }

    /** Scenario of the simulated reader, the status, and the reason after "exchange on PATH: ". */
    static Stream<Arguments> readers() {
        return Stream.of(Arguments.of("silent", -100, "no answer within 5 s, 0 bytes received"),
            Arguments.of(
                "oversize", -100, "answer refused: it announces 3507 bytes, more than 2500"),
            Arguments.of("hangup", -100, "line gone after 0 bytes: hang-up"),
            Arguments.of("toolong", -100, "2 bytes beyond the announced 10"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("readers")
    void failedExchangeLogsItsOutcome(String scenario, int status, String reason) {
        try (SimReader reader = SimReader.start(scenario)) {
            JniReturnData ret = new JniReturnData();
            assertEquals(
                status, publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), COMMAND));
            assertEquals(List.of(warn("exchange on " + reader.path() + ": " + reason)),
                LogCapture.takeWholeOrCutLook());
        }
    }

    /** An answer taken by another holder of the line: the log names who else holds it. */
    @Test
    void failedExchangeNamesAnotherProcessHoldingTheLine() throws Exception {
        try (SimReader reader = SimReader.start("silent")) {
            Process holder = new ProcessBuilder("sleep", "60")
                                 .redirectInput(new java.io.File(reader.path()))
                                 .start();
            try {
                JniReturnData ret = new JniReturnData();
                assertEquals(
                    -100, publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), COMMAND));
                assertEquals(List.of(warn("exchange on " + reader.path()
                                 + ": no answer within 5 s, 0 bytes received; the line is also "
                                 + "open in process " + holder.pid() + " (sleep)")),
                    LogCapture.takeWholeOrCutLook());
            } finally {
                holder.destroy();
                holder.waitFor();
            }
        }
    }

    /** A second descriptor of the app's own on the device is the classic cause. */
    @Test
    void failedExchangeCountsTheAppsOwnDescriptors() throws Exception {
        try (SimReader reader = SimReader.start("silent");
             java.io.FileInputStream second = new java.io.FileInputStream(reader.path())) {
            JniReturnData ret = new JniReturnData();
            assertEquals(
                -100, publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), COMMAND));
            assertEquals(0, second.available()); // it took nothing: the reader never answered
            assertEquals(List.of(warn("exchange on " + reader.path()
                             + ": no answer within 5 s, 0 bytes received; this process has it "
                             + "open 2 times")),
                LogCapture.takeWholeOrCutLook());
        }
    }

    /**
     * Threads on one line whose exchanges fail at once: the next one's descriptor, open while
     * the failed one looks for other holders, is the library's own and no second descriptor of
     * the app's.
     */
    @Test
    void theNextExchangeOnTheLineIsNoOtherHolder() throws Exception {
        final int threads = 8;
        final int calls = 10;
        try (SimReader reader = SimReader.start("oversize")) {
            List<Thread> running = new java.util.ArrayList<>();
            java.util.concurrent.atomic.AtomicInteger wrong =
                new java.util.concurrent.atomic.AtomicInteger();
            for (int t = 0; t < threads; t++) {
                Thread thread = new Thread(() -> {
                    for (int c = 0; c < calls; c++) {
                        JniReturnData ret = new JniReturnData();
                        if (publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), COMMAND)
                            != -100) {
                            wrong.incrementAndGet();
                        }
                    }
                });
                running.add(thread);
                thread.start();
            }
            for (Thread thread : running) thread.join();
            assertEquals(0, wrong.get(), "calls that did not fail as refused");
            LogCapture.Line refused = warn("exchange on " + reader.path()
                + ": answer refused: it announces 3507 bytes, more than 2500");
            assertEquals(java.util.Collections.nCopies(threads * calls, refused),
                LogCapture.takeWholeOrCutLook());
        }
    }

    @Test
    void openFailuresLogThePathAndTheSystemsReason() throws IOException {
        String missing = dir.resolve("no-such-tty").toString();
        String folder = dir.toString();
        JniReturnData ret = new JniReturnData();
        assertEquals(-1001, publicSecurityIDCardLib.idSamDataExchange(ret, missing, COMMAND));
        assertEquals(-1001, publicSecurityIDCardLib.idSamDataExchange(ret, folder, COMMAND));
        assertEquals(-1001, publicSecurityIDCardLib.idSamDataExchange(ret, "/dev/null", COMMAND));
        assertEquals(List.of(warn("open " + missing + ": No such file or directory"),
                         warn("open " + folder + ": Is a directory"),
                         warn("open /dev/null: serial get opt: Inappropriate ioctl for device")),
            LogCapture.take());
    }

    static final String NO_FILE = "No such file or directory";

    /** Paths that open nothing, as the app gives them, as the line shows them, and why. */
    static Stream<Arguments> shownPaths() {
        return Stream.of(Arguments.of("a line end inside", "forged\nclog W forged line",
                             "forged\\nclog W forged line", NO_FILE),
            Arguments.of("an escape sequence", "\u001b[31mred", "\\x1b[31mred", NO_FILE),
            Arguments.of("a tab and DEL", "a\tb\u007f", "a\\tb\\x7f", NO_FILE),
            Arguments.of("a C1 control", "c\u009bd", "c\\u009bd",
                "the path contains a character GB2312 cannot encode: U+009B"),
            Arguments.of(
                "Chinese characters", "\u8bfb\u5361\u5668", "\u8bfb\u5361\u5668", NO_FILE));
    }

    /**
     * The path is logged as the app gave it (its UTF-8, which logcat reads), with control
     * characters escaped, so one failure stays one line that nobody can forge another after.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("shownPaths")
    void pathIsLoggedAsGivenOnOneLine(String what, String name, String shown, String why) {
        JniReturnData ret = new JniReturnData();
        assertEquals(
            -1001, publicSecurityIDCardLib.idSamDataExchange(ret, dir + "/" + name, COMMAND));
        assertEquals(List.of(warn("open " + dir + "/" + shown + ": " + why)), LogCapture.take());
    }

    /** An empty path is opened as the system opens "": it names no file. */
    @Test
    void emptyPathLogsWhatOpeningItReports() {
        JniReturnData ret = new JniReturnData();
        assertEquals(-1001, publicSecurityIDCardLib.idSamDataExchange(ret, "", COMMAND));
        assertEquals(List.of(warn("open (no path): No such file or directory")), LogCapture.take());
    }

    /** Every failed call logs exactly one line, also one refused before anything is opened. */
    @Test
    void nullResultObjectLogsOneLine() {
        assertEquals(-100, publicSecurityIDCardLib.idSamDataExchange(null, "/dev/x", COMMAND));
        assertEquals(-100, publicSecurityIDCardLib.idSamDataExchange(null, null, null));
        assertEquals(List.of(warn("exchange on /dev/x: no result object"),
                         warn("exchange on (no path): no result object")),
            LogCapture.take());
    }

    @Test
    void unreadableDeviceLogsPermissionDenied() throws IOException {
        assumeFalse("root".equals(System.getProperty("user.name")), "root may open any file");
        Path locked = Files.createFile(dir.resolve("locked"),
            PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("---------")));
        JniReturnData ret = new JniReturnData();
        assertEquals(
            -1001, publicSecurityIDCardLib.idSamDataExchange(ret, locked.toString(), COMMAND));
        assertEquals(List.of(warn("open " + locked + ": Permission denied")), LogCapture.take());
    }

    @Test
    void successfulExchangeLogsNothing() {
        try (SimReader reader = SimReader.start("answer")) {
            JniReturnData ret = new JniReturnData();
            assertEquals(
                10, publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), COMMAND));
            assertEquals(List.of(), LogCapture.take());
        }
    }
}
