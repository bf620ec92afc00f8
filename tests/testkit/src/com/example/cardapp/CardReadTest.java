package com.example.cardapp;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zarn.idCardUartDevice.ExchangeException;
import com.zarn.idCardUartDevice.IdCardReader;
import com.zarn.idCardUartDevice.JniReturnData;
import com.zarn.idCardUartDevice.publicSecurityIDCardLib;
import com.zarn.idCardUartDevice.testing.Answer;
import com.zarn.idCardUartDevice.testing.SimulatedReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * An app's card read as its developer tests it with nothing but the testing jar and JUnit 5:
 * four exchanges against the simulated reader, the commands checked, a recording replayed.
 */
class CardReadTest {
    static final byte[] FIND = Frames.of(0x20, 0x01, 0x22);
    static final byte[] SELECT = Frames.of(0x20, 0x02, 0x21);
    static final byte[] READ = Frames.of(0x30, 0x01, 0x32);
    static final byte[] READ_MORE = Frames.of(0x30, 0x10, 0x23);

    /** The app's code under test: the four exchanges of a card read, the text it found. */
    static byte[] readCard(IdCardReader reader) throws ExchangeException {
        reader.exchange(FIND);
        return readCardAfterFind(reader);
    }

    /** The read once a card is found: the text it found. */
    static byte[] readCardAfterFind(IdCardReader reader) throws ExchangeException {
        reader.exchange(SELECT);
        byte[] text = reader.exchange(READ);
        reader.exchange(READ_MORE);
        return text;
    }

    @Test
    void aCardReadOfFourExchanges() throws Exception {
        byte[] ok = Frames.of(0x00, 0x00, 0x90);
        byte[] text = Frames.of(0x00, 0x00, 0x90, 0x4e, 0x41, 0x4d, 0x45);
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            sim.enqueue(ok);
            sim.enqueue(Answer.frame(ok).inPieces(5, 2).withGaps(30, 30));
            sim.enqueue(Answer.frame(text).after(50));
            sim.enqueue(ok);
            assertArrayEquals(text, readCard(reader));
            assertArrayEquals(FIND, sim.takeCommand());
            assertArrayEquals(SELECT, sim.takeCommand());
            assertArrayEquals(READ, sim.takeCommand());
            assertArrayEquals(READ_MORE, sim.takeCommand(1000));
            assertNull(sim.takeCommand(50));
            assertEquals(4, sim.commandCount());
        }
    }

    @Test
    void theFixedEntryToo() throws Exception {
        byte[] ok = Frames.of(0x00, 0x00, 0x90);
        try (SimulatedReader sim = SimulatedReader.start()) {
            sim.enqueue(ok);
            JniReturnData ret = new JniReturnData();
            int status = publicSecurityIDCardLib.idSamDataExchange(ret, sim.devicePath(), FIND);
            assertEquals(ok.length, status);
            assertEquals(Frames.hex(ok), ret.iDCardData);
            assertArrayEquals(FIND, sim.takeCommand(1000));
        }
    }

    @Test
    void aRecordingReplays(@TempDir Path dir) throws Exception {
        Path recording = dir.resolve("bench.rec");
        byte[] text = Frames.of(0x00, 0x00, 0x90, 0x4e);
        String t = Frames.hex(text);
        Files.write(recording,
            ("# idcard recording 1\n"
                + "# taken with: idcard monitor READER_LINE --link /tmp/reader --record bench.rec\n"
                + "0 app>reader " + Frames.hex(FIND) + "\n"
                + "9000 reader>app aaaaaa9669000390009f\n"
                + "200000 app>reader " + Frames.hex(SELECT) + "\n"
                + "209000 reader>app aaaaaa9669000390009f\n"
                + "400000 app>reader " + Frames.hex(READ) + "\n"
                + "410000 reader>app " + t.substring(0, 10) + "\n"
                + "450000 reader>app " + t.substring(10) + "\n"
                + "600000 app>reader " + Frames.hex(READ_MORE) + "\n"
                + "610000 reader>app aaaaaa9669000390009f\n")
                .getBytes(StandardCharsets.US_ASCII));
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            sim.replay(recording);
            long t0 = System.nanoTime();
            assertArrayEquals(text, readCard(reader));
            assertTrue(System.nanoTime() - t0 >= 60_000_000L, "the recorded pauses are kept");
            assertArrayEquals(FIND, sim.takeCommand(1000));
            assertEquals(4, sim.commandCount());
        }
    }

    @Test
    void aBadRecordingIsRefusedWithItsLine(@TempDir Path dir) throws Exception {
        Path recording = dir.resolve("bad.rec");
        Files.write(recording,
            "# idcard recording 1\n0 app>reader abc\n".getBytes(StandardCharsets.US_ASCII));
        try (SimulatedReader sim = SimulatedReader.start()) {
            IllegalArgumentException e =
                assertThrows(IllegalArgumentException.class, () -> sim.replay(recording));
            assertEquals(recording + ":2: odd number of hex digits (3)", e.getMessage());
        }
    }

    /** The natives come from the jar: the host library found liblog beside itself. */
    @Test
    void theNativesComeFromThePrivateFolder() throws Exception {
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            List<String> maps =
                Files.readAllLines(Paths.get("/proc/self/maps"))
                    .stream()
                    .filter(l -> l.contains("liblog.so") || l.contains("libIdentityCardUart"))
                    .map(l -> l.substring(l.indexOf('/')))
                    .distinct()
                    .collect(Collectors.toList());
            String tmp = Paths.get(System.getProperty("java.io.tmpdir")).toRealPath().toString();
            assertEquals(3, maps.size(), maps.toString());
            for (String lib : maps) {
                Path folder = Paths.get(lib).getParent();
                assertTrue(lib.startsWith(tmp + "/idcarduart-"), lib);
                assertEquals("rwx------",
                    PosixFilePermissions.toString(Files.getPosixFilePermissions(folder)));
            }
        }
    }
}
