package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.ExchangeTest.COMMAND;
import static com.zarn.idCardUartDevice.ExchangeTest.assertUntouched;
import static com.zarn.idCardUartDevice.ExchangeTest.earlier;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import idcardtest.support.Frames;
import idcardtest.support.LogCapture;
import idcardtest.support.SimReader;
import idcardtest.support.TestNative;
import java.io.ByteArrayOutputStream;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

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

    @Test
    void characterOutsideGb2312BecomesWhatJavaEncodesItAs() {
        String smiley = "\uD83D\uDE00"; // not in GB2312: Java's encoder gives '?'
        byte[] encoded = ("r-" + smiley).getBytes(Charset.forName("GB2312"));
        assertArrayEquals("r-?".getBytes(StandardCharsets.US_ASCII), encoded);
        try (SimReader reader = SimReader.start("answer")) {
            link(encoded, reader.path());
            JniReturnData ret = earlier();
            assertEquals(
                10, publicSecurityIDCardLib.idSamDataExchange(ret, dir + "/r-" + smiley, COMMAND));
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
