package com.zarn.idCardUartDevice;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import idcardtest.support.Frames;
import idcardtest.support.SimReader;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.stream.Stream;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** Whole exchanges through the Java entry against the simulated reader. */
@Tag("exchange")
class ExchangeTest {
    static final byte[] COMMAND =
        Frames.bytes(0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0x20, 0x01, 0x22);
    static final int EARLIER_RESULT = 4711;
    static final String EARLIER_TEXT = "answer of an earlier call";

    @TempDir Path dir;

    /** A result object holding the values of an earlier call. */
    static JniReturnData earlier() {
        JniReturnData ret = new JniReturnData();
        ret.result = EARLIER_RESULT;
        ret.iDCardData = EARLIER_TEXT;
        return ret;
    }

    static void assertUntouched(JniReturnData ret) {
        assertEquals(EARLIER_RESULT, ret.result, "result");
        assertSame(EARLIER_TEXT, ret.iDCardData, "iDCardData");
    }

    @Test
    void wholeExchangeFillsResultAndAnswerText() {
        try (SimReader reader =
                 SimReader.start("answer", "--answer", "AA AA AA 96 69 00 03 90 00 9F")) {
            JniReturnData ret = earlier();
            int returned = publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), COMMAND);
            assertEquals(10, returned);
            assertEquals(10, ret.result);
            assertEquals("aaaaaa9669000390009f", ret.iDCardData);
            SimReader.Summary seen = reader.stop();
            assertEquals(1, seen.commands(), "commands the reader saw");
            assertEquals(COMMAND.length, seen.bytesReceived(), "bytes the reader saw");
        }
    }

    @Test
    void onlyTheAnnouncedLengthOfTheCommandIsSent() {
        byte[] longer = Arrays.copyOf(COMMAND, COMMAND.length + 6);
        Arrays.fill(longer, COMMAND.length, longer.length, (byte) 0xEE);
        try (SimReader reader = SimReader.start("echo")) {
            JniReturnData ret = earlier();
            assertEquals(10, publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), longer));
            assertEquals(Frames.hex(COMMAND), ret.iDCardData);
            assertEquals(COMMAND.length, reader.stop().bytesReceived());
        }
    }

    /**
     * Scenario and body length: a header-only answer (complete at 7 bytes); preamble, length and
     * body arriving separately; a long answer in pieces; the largest answer (2500 bytes) at line
     * pace; a burst of garbage with the answer 150 ms later.
     */
    static Stream<Arguments> answers() {
        return Stream.of(Arguments.of("answer", 0), Arguments.of("answer", 3),
            Arguments.of("pieces", 3), Arguments.of("pieces", 2000), Arguments.of("paced", 2493),
            Arguments.of("garbage", 3));
    }

    @ParameterizedTest(name = "{0} scenario, body of {1} bytes")
    @MethodSource("answers")
    void answerIsReturnedWhole(String scenario, int bodyLength) {
        byte[] answer = Frames.samFrame(bodyLength, i -> 0x90 + i * 7);
        try (SimReader reader = SimReader.start(scenario, "--answer", Frames.hex(answer))) {
            JniReturnData ret = earlier();
            int returned = publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), COMMAND);
            assertEquals(answer.length, returned);
            assertEquals(answer.length, ret.result);
            assertEquals(Frames.hex(answer), ret.iDCardData);
        }
    }

    @Test
    void answerLargerThanTheBufferIsRefusedAtOnce() {
        byte[] answer = Frames.samFrame(2494, i -> i); // 2501 bytes, one more than fits
        try (SimReader reader = SimReader.start("answer", "--answer", Frames.hex(answer))) {
            JniReturnData ret = earlier();
            long start = System.nanoTime();
            int returned = publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), COMMAND);
            long ms = (System.nanoTime() - start) / 1_000_000;
            assertEquals(-100, returned);
            assertEquals(-100, ret.result);
            assertSame(EARLIER_TEXT, ret.iDCardData);
            assertTrue(ms < 2500, "refused after " + ms + " ms, not when the length arrived");
        }
    }

    static Stream<Arguments> unopenablePaths() {
        return Stream.of(Arguments.of("missing", "no-such-device"),
            Arguments.of("regular file", "plain-file"), Arguments.of("directory", "."),
            Arguments.of("empty path", ""));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("unopenablePaths")
    void deviceThatCannotBeOpenedLeavesTheResultAlone(String what, String name) throws IOException {
        Files.writeString(dir.resolve("plain-file"), "not a terminal\n");
        String path = name.isEmpty() ? "" : dir.resolve(name).toString();
        JniReturnData ret = earlier();
        assertEquals(-1001, publicSecurityIDCardLib.idSamDataExchange(ret, path, COMMAND));
        assertUntouched(ret);
    }

    /** The reader's own path (%s) with a NUL in it: the bytes before the NUL name the reader. */
    static Stream<Arguments> pathsWithNul() {
        return Stream.of(Arguments.of("NUL before more path", "%s\u0000/anything"),
            Arguments.of("NUL at the end", "%s\u0000"), Arguments.of("NUL first", "\u0000%s"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("pathsWithNul")
    void pathWithNulNamesNoDevice(String what, String template) {
        try (SimReader reader = SimReader.start("echo")) {
            JniReturnData ret = earlier();
            String path = String.format(template, reader.path());
            assertEquals(-1001, publicSecurityIDCardLib.idSamDataExchange(ret, path, COMMAND));
            assertUntouched(ret);
            assertEquals(0, reader.stop().bytesReceived(), "bytes the reader saw");
        }
    }

    @Test
    void callAfterAFailedOneOpensThePortAfresh() {
        JniReturnData ret = earlier();
        String missing = dir.resolve("gone").toString();
        assertEquals(-1001, publicSecurityIDCardLib.idSamDataExchange(ret, missing, COMMAND));
        try (SimReader reader = SimReader.start("answer")) {
            assertEquals(
                10, publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), COMMAND));
            assertEquals("aaaaaa9669000390009f", ret.iDCardData);
        }
    }

    static Stream<Arguments> incompleteCommands() {
        return Stream.of(Arguments.of("empty", Frames.bytes()),
            Arguments.of("1 byte", Frames.bytes(0xAA)),
            Arguments.of("6 bytes, no length", Frames.bytes(0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00)),
            Arguments.of(
                "announces 1, holds 0", Frames.bytes(0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x01)),
            Arguments.of("announces 3, holds 2", Arrays.copyOf(COMMAND, 9)),
            Arguments.of("announces 0x0103, holds 3",
                Frames.bytes(0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x01, 0x03, 0x20, 0x01, 0x22)),
            Arguments.of("announces 0xFFFF, holds 3",
                Frames.bytes(0xAA, 0xAA, 0xAA, 0x96, 0x69, 0xFF, 0xFF, 0x20, 0x01, 0x22)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("incompleteCommands")
    void incompleteCommandIsRefusedAndNothingIsSent(String what, byte[] command) {
        try (SimReader reader = SimReader.start("echo")) {
            JniReturnData ret = earlier();
            assertEquals(
                -100, publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), command));
            assertEquals(-100, ret.result);
            assertSame(EARLIER_TEXT, ret.iDCardData);
            // A good command afterwards: the reader must have seen its 10 bytes and nothing else.
            assertEquals(
                10, publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), COMMAND));
            SimReader.Summary seen = reader.stop();
            assertEquals(1, seen.commands(), "commands the reader saw");
            assertEquals(COMMAND.length, seen.bytesReceived(), "bytes the reader saw");
        }
    }

    @Test
    void headerOnlyCommandIsSentAsSevenBytes() {
        byte[] header = Frames.samFrame(new byte[0]);
        try (SimReader reader = SimReader.start("echo")) {
            JniReturnData ret = earlier();
            assertEquals(7, publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), header));
            assertEquals("aaaaaa96690000", ret.iDCardData);
            assertEquals(7, reader.stop().bytesReceived());
        }
    }
}
