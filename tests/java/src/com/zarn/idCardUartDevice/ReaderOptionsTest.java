package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.ExchangeTest.COMMAND;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import idcardtest.support.LogCapture;
import idcardtest.support.SimReader;
import java.io.IOException;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * How a reader opens its line: held exclusively unless the options share it, at the speed they
 * give. Runs without CAP_SYS_ADMIN (under capsh), as an app does: a process that has it passes
 * a line held exclusively.
 */
class ReaderOptionsTest {
    static final byte[] ANSWER = IdCardReaderTest.ANSWER;

    @BeforeAll
    static void runsWithoutSysAdmin() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("CapEff:")) {
                long effective = Long.parseUnsignedLong(line.substring(7).trim(), 16);
                assertEquals(
                    0, effective & (1L << 21), "CAP_SYS_ADMIN is effective: run under capsh");
            }
        }
    }

    /** A message with the note of a look for holders cut short (a loaded machine) taken off. */
    static String wholeLook(String message) {
        return message.replaceFirst("; the look for other holders stopped after \\d+ ms$", "");
    }

    /** A command in another process: its exit status, then what it printed. */
    static String run(String... command) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        byte[] out = p.getInputStream().readAllBytes();
        assertTrue(p.waitFor(10, TimeUnit.SECONDS));
        return p.exitValue() + " " + new String(out, StandardCharsets.UTF_8).trim();
    }

    /** Another process opening the line for reading and writing. */
    static String openElsewhere(String path) throws IOException, InterruptedException {
        return run("bash", "-c", "exec 3<>\"$0\" && echo opened", path);
    }

    static String speedOf(String path) throws IOException, InterruptedException {
        return run("stty", "-F", path, "speed");
    }

    @Test
    void exclusiveByDefaultSecondOpenerRefusedUntilTheClose() throws Exception {
        try (SimReader sim = SimReader.start("answer")) {
            String path = sim.path();
            try (IdCardReader reader = IdCardReader.open(path)) {
                IOException e = assertThrows(IOException.class, () -> IdCardReader.open(path));
                assertEquals("open " + path + ": Device or resource busy; held by this process",
                    wholeLook(e.getMessage()));
                e = assertThrows(IOException.class,
                    () -> IdCardReader.open(path, new IdCardReader.Options().exclusive(false)));
                assertTrue(e.getMessage().contains("Device or resource busy"), e.getMessage());
                String other = openElsewhere(path);
                assertTrue(
                    other.startsWith("1 ") && other.contains("Device or resource busy"), other);
                assertArrayEquals(ANSWER, reader.exchange(COMMAND));
            }
            // Closed, the line takes other openers again, though the reader's far end kept it.
            assertEquals("0 opened", openElsewhere(path));
            try (IdCardReader again = IdCardReader.open(path)) {
                assertArrayEquals(ANSWER, again.exchange(COMMAND));
            }
        }
    }

    // The fixed entry, which never locks its line, is refused like any opener while a reader
    // holds it, and its log line says who holds it.
    @Test
    void fixedEntryRefusedWhileAReaderHoldsTheLine() throws Exception {
        try (SimReader sim = SimReader.start("answer")) {
            String path = sim.path();
            LogCapture.start();
            try (IdCardReader reader = IdCardReader.open(path)) {
                JniReturnData ret = new JniReturnData();
                assertEquals(-1001, publicSecurityIDCardLib.idSamDataExchange(ret, path, COMMAND));
                List<LogCapture.Line> lines = LogCapture.take();
                assertEquals(1, lines.size(), lines.toString());
                assertEquals("open " + path + ": Device or resource busy; held by this process",
                    wholeLook(lines.get(0).message()));
                assertTrue(reader.isOpen());
            }
            JniReturnData ret = new JniReturnData();
            assertEquals(
                ANSWER.length, publicSecurityIDCardLib.idSamDataExchange(ret, path, COMMAND));
        }
    }

    @Test
    void sharedLineTakesOtherOpenersAndKeepsItsSpeed() throws Exception {
        try (SimReader sim = SimReader.start("answer")) {
            String path = sim.path();
            IdCardReader.Options shared = new IdCardReader.Options().exclusive(false).speed(9600);
            try (IdCardReader reader = IdCardReader.open(path, shared);
                 IdCardReader second = IdCardReader.open(path, shared)) {
                assertEquals("0 opened", openElsewhere(path));
                assertEquals("0 9600", speedOf(path));
                assertArrayEquals(ANSWER, reader.exchange(COMMAND));
                assertTrue(second.isOpen());
            }
        }
    }

    /** The speeds the refusal names. */
    static List<Integer> namedSpeeds() {
        IllegalArgumentException e =
            assertThrows(IllegalArgumentException.class, () -> new IdCardReader.Options().speed(7));
        String message = e.getMessage();
        String list = message.substring(message.indexOf('(') + 1, message.lastIndexOf(')'));
        List<Integer> speeds = new ArrayList<>();
        for (String s : list.split(", ")) {
            speeds.add(Integer.parseInt(s));
        }
        return speeds;
    }

    // Every speed the Java side offers is one the native side takes, set and read back.
    @Test
    void everyOfferedSpeedIsSetAndReadBack() throws Exception {
        List<Integer> speeds = namedSpeeds();
        assertTrue(speeds.contains(115200) && speeds.contains(1200) && speeds.contains(921600),
            speeds.toString());
        try (SimReader sim = SimReader.start("answer")) {
            for (int baud : speeds) {
                try (IdCardReader reader =
                         IdCardReader.open(sim.path(), new IdCardReader.Options().speed(baud))) {
                    assertTrue(reader.isOpen());
                }
                assertEquals("0 " + baud, speedOf(sim.path()), "speed " + baud);
            }
            try (IdCardReader reader = IdCardReader.open(sim.path())) {
                assertTrue(reader.isOpen());
            }
            assertEquals("0 115200", speedOf(sim.path()), "the default");
        }
    }

    // A speed that is not offered is refused by the options, naming the speeds, in the same
    // words as the native side, which refuses it too when asked some other way: the two
    // lists are the same.
    @ParameterizedTest(name = "{0} baud")
    @ValueSource(ints = {0, -1, 7, 110, 600, 115201, 5000000, Integer.MAX_VALUE})
    void speedNotOfferedIsRefusedNamingTheSpeeds(int baud) throws Exception {
        IllegalArgumentException e = assertThrows(
            IllegalArgumentException.class, () -> new IdCardReader.Options().speed(baud));
        assertTrue(e.getMessage().startsWith(baud + " baud is not a speed of the line (1200, "),
            e.getMessage());
        Method open = IdCardReader.class.getDeclaredMethod(
            "nativeOpen", String.class, boolean.class, int.class, byte[].class, long.class);
        open.setAccessible(true);
        try (SimReader sim = SimReader.start("answer")) {
            InvocationTargetException thrown = assertThrows(InvocationTargetException.class,
                () -> open.invoke(null, sim.path(), true, baud, null, 0L));
            assertTrue(thrown.getCause() instanceof IllegalArgumentException, thrown.toString());
            if (baud > 0) {
                assertEquals(e.getMessage(), thrown.getCause().getMessage());
            }
            assertEquals("0 opened", openElsewhere(sim.path()));
        }
    }
}
