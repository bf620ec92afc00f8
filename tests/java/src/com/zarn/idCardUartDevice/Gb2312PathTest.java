package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.ExchangeTest.COMMAND;
import static com.zarn.idCardUartDevice.ExchangeTest.assertUntouched;
import static com.zarn.idCardUartDevice.ExchangeTest.earlier;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import idcardtest.support.Frames;
import idcardtest.support.LogCapture;
import idcardtest.support.SimReader;
import idcardtest.support.TestNative;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Device paths travel to the system as GB2312 bytes. The links are made from raw bytes by the
 * native helper, because Java itself names files in its own file-name encoding
 * (sun.jnu.encoding), which may be ASCII or UTF-8 and is never GB2312 here; the same tests run
 * under both an ASCII and a UTF-8 locale.
 */
@Tag("exchange")
class Gb2312PathTest {
    /** "Card reader" in Chinese. */
    static final String READER = "\u8bfb\u5361\u5668";
    static final byte[] READER_GB2312 = Frames.bytes(0xB6, 0xC1, 0xBF, 0xA8, 0xC6, 0xF7);

    @TempDir Path dir;
    private final List<byte[]> links = new ArrayList<>();

    @BeforeAll
    static void showFileNameEncoding() {
        System.out.println("file names of this JVM: " + System.getProperty("sun.jnu.encoding"));
    }

    /** Links dir/name (name given as raw bytes) to target. */
    private void link(byte[] name, String target) {
        byte[] path =
            concat(dir.toString().getBytes(StandardCharsets.US_ASCII), new byte[] {'/'}, name);
        assertEquals(0, TestNative.symlinkBytes(target.getBytes(StandardCharsets.US_ASCII), path));
        links.add(path);
    }

    // The temporary directory's own clean-up goes through Java file names, which cannot name
    // these files under an ASCII locale; they go first.
    @AfterEach
    void removeLinks() {
        for (byte[] path : links) TestNative.unlinkBytes(path);
    }

    static byte[] concat(byte[]... parts) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (byte[] part : parts) out.writeBytes(part);
        return out.toByteArray();
    }

    @Test
    void chineseCharactersBecomeTwoGb2312BytesEach() {
        assertArrayEquals(READER_GB2312, READER.getBytes(Charset.forName("GB2312")));
    }

    @Test
    void chinesePathReachesTheDeviceUnderItsGb2312Name() {
        try (SimReader reader = SimReader.start("answer")) {
            link(concat("dev-".getBytes(StandardCharsets.US_ASCII), READER_GB2312), reader.path());
            JniReturnData ret = earlier();
            int returned =
                publicSecurityIDCardLib.idSamDataExchange(ret, dir + "/dev-" + READER, COMMAND);
            assertEquals(10, returned);
            assertEquals("aaaaaa9669000390009f", ret.iDCardData);
        }
    }

    /** The device is opened by its GB2312 bytes; the log shows the path as the app gave it. */
    @Test
    void chinesePathIsLoggedAsTheAppGaveIt() {
        try (SimReader reader = SimReader.start("hangup")) {
            link(concat("dev-".getBytes(StandardCharsets.US_ASCII), READER_GB2312), reader.path());
            LogCapture.start();
            String path = dir + "/dev-" + READER;
            assertEquals(-100, publicSecurityIDCardLib.idSamDataExchange(earlier(), path, COMMAND));
            assertEquals(List.of(new LogCapture.Line(5, "clog",
                             "exchange on " + path + ": line gone after 0 bytes: hang-up")),
                LogCapture.take());
        }
    }

    @Test
    void pathIsNotHandedOverAsUtf8() {
        try (SimReader reader = SimReader.start("answer")) {
            byte[] utf8 = READER.getBytes(StandardCharsets.UTF_8);
            link(utf8, reader.path());
            assertTrue(TestNative.existsBytes(concat(
                dir.toString().getBytes(StandardCharsets.US_ASCII), new byte[] {'/'}, utf8)));
            JniReturnData ret = earlier();
            assertEquals(
                -1001, publicSecurityIDCardLib.idSamDataExchange(ret, dir + "/" + READER, COMMAND));
            assertUntouched(ret);
            assertEquals(0, reader.stop().bytesReceived());
        }
    }

    /** Jstring2CStr gives the bytes Java's encoder gives, '?' for a character GB2312 lacks. */
    static Stream<Arguments> conversions() {
        return Stream.of(Arguments.of("ASCII", "/tmp/reader-line",
                             "/tmp/reader-line".getBytes(StandardCharsets.US_ASCII)),
            Arguments.of("Chinese", READER, READER_GB2312),
            Arguments.of("an emoji", "r-\uD83D\uDE00", "r-?".getBytes(StandardCharsets.US_ASCII)),
            Arguments.of("empty", "", null));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("conversions")
    void jstring2CStrGivesJavasGb2312Bytes(String what, String text, byte[] bytes) {
        assertArrayEquals(bytes, TestNative.jstring2CStr(text));
    }

    /** Characters GB2312 lacks, and how the refusal names them. */
    static Stream<Arguments> charactersGb2312Lacks() {
        return Stream.of(Arguments.of("an emoji", "\uD83D\uDE00", "U+1F600"),
            Arguments.of("a German letter", "\u00E4", "U+00E4"),
            Arguments.of("the euro sign", "\u20AC", "U+20AC"),
            Arguments.of("a Korean syllable", "\uD55C", "U+D55C"),
            Arguments.of("a surrogate without its partner", "\uD83D", "U+D83D"),
            Arguments.of("one after a question mark of the path's own", "?\u20AC", "U+20AC"));
    }

    /**
     * Java writes a character GB2312 lacks as '?', so such a path would name another file: here
     * one that exists, a reader and a decoder. Every entry refuses it, as it does a NUL, and
     * says which character it is.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("charactersGb2312Lacks")
    void pathWithACharacterGb2312LacksIsRefusedByEveryEntry(String what, String c, String named)
        throws Exception {
        String why = "the path contains a character GB2312 cannot encode: " + named;
        try (SimReader reader = SimReader.start("answer")) {
            link("r-?".getBytes(StandardCharsets.US_ASCII), reader.path());
            link("d-?.so".getBytes(StandardCharsets.US_ASCII),
                System.getProperty("idcard.fixtures") + "/libdecoder_pattern.so");
            String device = dir + "/r-" + c;
            String decoder = dir + "/d-" + c + ".so";

            IOException e = assertThrows(IOException.class, () -> IdCardReader.open(device));
            assertEquals("open " + device + ": " + why, e.getMessage());

            LogCapture.start();
            JniReturnData ret = earlier();
            assertEquals(-1001, publicSecurityIDCardLib.idSamDataExchange(ret, device, COMMAND));
            assertUntouched(ret);
            // The log shows the path's UTF-8, in which a lone surrogate is '?'.
            String shown =
                new String(device.getBytes(StandardCharsets.UTF_8), StandardCharsets.UTF_8);
            assertEquals(List.of(new LogCapture.Line(5, "clog", "open " + shown + ": " + why)),
                LogCapture.take());

            DecoderTest.assertNoArray(
                publicSecurityIDCardLib.ZarnIdUnpack(new byte[1025], decoder));
            assertEquals(
                List.of(LogCapture.clog("Open file fail:" + why + "\n")), LogCapture.take());
            assertEquals(0, reader.stop().bytesReceived(), "bytes the reader saw");
        }
    }

    /** A '?' the path has itself is no character GB2312 lacks. */
    @Test
    void questionMarkOfThePathsOwnNamesItsFile() {
        try (SimReader reader = SimReader.start("answer")) {
            link("r-?".getBytes(StandardCharsets.US_ASCII), reader.path());
            assertEquals(
                10, publicSecurityIDCardLib.idSamDataExchange(earlier(), dir + "/r-?", COMMAND));
        }
    }

    @Test
    void decoderPathIsConvertedTheSameWay() {
        String decoder = System.getProperty("idcard.fixtures") + "/libdecoder_pattern.so";
        link(concat(READER_GB2312, ".so".getBytes(StandardCharsets.US_ASCII)), decoder);
        byte[] out =
            publicSecurityIDCardLib.ZarnIdUnpack(new byte[1025], dir + "/" + READER + ".so");
        assertEquals(40000, out == null ? 0 : out.length);
        assertEquals((byte) 150, out[1025], "the decoder's output");
    }
}
