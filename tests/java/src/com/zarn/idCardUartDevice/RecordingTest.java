package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.Recordings.chunks;
import static com.zarn.idCardUartDevice.Recordings.command;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zarn.idCardUartDevice.testing.SimulatedReader;
import idcardtest.support.Frames;
import idcardtest.support.LogCapture;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * A reader that records its own traffic (Options().record): the file an app gets, what stops a
 * recording while the exchanges go on, what is refused at the open, and a process killed while
 * it records.
 */
class RecordingTest {
    static final byte[] OK = Frames.samFrame(new byte[] {0x00, 0x00, (byte) 0x90});

    @TempDir Path dir;

    static IdCardReader.Options recordingTo(Path file) {
        return new IdCardReader.Options().record(file.toFile());
    }

    /** The file is the app's alone, and holds each exchange as the line saw it. */
    @Test
    void theFileHoldsEachExchangeAndIsTheAppsAlone() throws Exception {
        Path file = dir.resolve("r.rec");
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath(), recordingTo(file))) {
            for (int i = 0; i < 3; i++) {
                sim.enqueue(OK);
                assertArrayEquals(OK, reader.exchange(command(i)));
                // Written as each exchange ends, not at the close.
                assertEquals(2 * (i + 1), chunks(file).size(), "after exchange " + i);
            }
            assertNull(reader.recordingStopped());
        }
        assertEquals(
            "rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
        List<Recordings.Chunk> chunks = chunks(file);
        for (int i = 0; i < 3; i++) {
            assertEquals("app>reader " + Frames.hex(command(i)), chunks.get(2 * i).what());
            assertEquals("reader>app " + Frames.hex(OK), chunks.get(2 * i + 1).what());
        }
    }

    /**
     * Its bound stops the recording: said once in the log and by recordingStopped(), the file
     * keeps the exchanges before it whole, and the exchanges go on.
     */
    @Test
    void theBoundStopsTheRecordingAndTheExchangesGoOn() throws Exception {
        Path file = dir.resolve("r.rec");
        LogCapture.start();
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(
                 sim.devicePath(), new IdCardReader.Options().record(file.toFile(), 1024))) {
            int i = 0;
            for (; i < 100 && reader.recordingStopped() == null; i++) {
                sim.enqueue(OK);
                assertArrayEquals(OK, reader.exchange(command(i)));
            }
            IOException stopped = reader.recordingStopped();
            String why = file + " reached its bound of 1024 bytes";
            assertEquals(why, stopped == null ? null : stopped.getMessage());
            for (int j = 0; j < 3; j++) {
                sim.enqueue(OK);
                assertArrayEquals(OK, reader.exchange(command(i + j)), "after the stop");
            }
            assertEquals(List.of(new LogCapture.Line(FailureLogTest.WARN, "clog",
                             "IdCardReader: the recording stopped: " + why
                                 + "; exchanges go on unrecorded")),
                LogCapture.take());
            assertTrue(Files.size(file) <= 1024, Files.size(file) + " bytes");
            assertEquals(2 * (i - 1), chunks(file).size(), "every exchange before the stop");
        }
        try (SimulatedReader sim = SimulatedReader.start()) {
            sim.replay(file);
        }
    }

    /**
     * A file that cannot be recorded to is refused at the open, in the system's words, and the
     * line is let go again; so is a file another reader records to, which stays as it was.
     */
    @Test
    void aFileThatCannotBeRecordedToIsRefusedAtTheOpen() throws Exception {
        Path file = dir.resolve("r.rec");
        Path missing = dir.resolve("none/r.rec");
        try (SimulatedReader sim = SimulatedReader.start();
             SimulatedReader other = SimulatedReader.start()) {
            IOException e = assertThrows(
                IOException.class, () -> IdCardReader.open(sim.devicePath(), recordingTo(missing)));
            assertEquals("cannot write " + missing + ": No such file or directory", e.getMessage());
            // A NUL would end the C string early, and name another file.
            java.io.File nul = new java.io.File(dir.toFile(), "r.rec\0x");
            e = assertThrows(IOException.class,
                () -> IdCardReader.open(sim.devicePath(), new IdCardReader.Options().record(nul)));
            assertEquals(
                "cannot write " + dir + "/r.rec\\x00x: No such file or directory", e.getMessage());
            assertFalse(Files.exists(file), "a file was made at the name before the NUL");
            // The reader's own line named as the file: its text would go to the reader.
            e = assertThrows(IOException.class,
                ()
                    -> IdCardReader.open(sim.devicePath(),
                        new IdCardReader.Options().exclusive(false).record(
                            new java.io.File(sim.devicePath()))));
            assertEquals("cannot write " + sim.devicePath() + ": it is the line being recorded",
                e.getMessage());
            assertNull(sim.takeCommand(100), "the reader got the recording's first line");
            try (IdCardReader first = IdCardReader.open(sim.devicePath(), recordingTo(file))) {
                sim.enqueue(OK);
                first.exchange(command(0));
                e = assertThrows(IOException.class,
                    () -> IdCardReader.open(other.devicePath(), recordingTo(file)));
                assertEquals("cannot write " + file + ": another recording is writing to it",
                    e.getMessage());
                sim.enqueue(OK);
                first.exchange(command(1));
                assertEquals(4, chunks(file).size(), "the refused open touched the file");
            }
            // Let go with the reader: the file may be recorded again.
            try (IdCardReader again = IdCardReader.open(other.devicePath(), recordingTo(file))) {
                assertNull(again.recordingStopped());
                assertEquals(0, chunks(file).size());
            }
        }
        assertThrows(NullPointerException.class, () -> new IdCardReader.Options().record(null));
        IllegalArgumentException small = assertThrows(IllegalArgumentException.class,
            () -> new IdCardReader.Options().record(file.toFile(), 1023));
        assertEquals("maxBytes must be at least 1024, not 1023", small.getMessage());
    }

    /** Two readers that record at the same time each record their own line only. */
    @Test
    void readersRecordTheirOwnLinesOnly() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(2);
        try {
            List<Future<Path>> runs = new ArrayList<>();
            for (int r = 0; r < 2; r++) {
                final int which = r;
                runs.add(pool.submit(() -> {
                    Path file = dir.resolve("r" + which + ".rec");
                    try (SimulatedReader sim = SimulatedReader.start();
                         IdCardReader reader =
                             IdCardReader.open(sim.devicePath(), recordingTo(file))) {
                        for (int i = 0; i < 50; i++) {
                            sim.enqueue(OK);
                            reader.exchange(command(which));
                        }
                    }
                    return file;
                }));
            }
            for (int r = 0; r < 2; r++) {
                List<Recordings.Chunk> chunks = chunks(runs.get(r).get(60, TimeUnit.SECONDS));
                assertEquals(100, chunks.size(), "reader " + r);
                for (int i = 0; i < chunks.size(); i += 2) {
                    assertEquals("app>reader " + Frames.hex(command(r)), chunks.get(i).what());
                }
            }
        } finally {
            pool.shutdownNow();
        }
    }

    /**
     * A process killed (SIGKILL) while it records leaves every exchange that had ended in the
     * file, and the file replays: the one in progress is not in it.
     */
    @Test
    void aKilledProcessLeavesEveryFinishedExchange() throws Exception {
        Path file = dir.resolve("killed.rec");
        int count = 5;
        String java = ProcessHandle.current().info().command().orElse("java");
        Process child = new ProcessBuilder(java,
            "-Djava.library.path=" + System.getProperty("java.library.path"), "-cp",
            System.getProperty("java.class.path"), Recordings.class.getName(), file.toString(),
            String.valueOf(count))
                            .redirectErrorStream(true)
                            .start();
        try {
            BufferedReader out = new BufferedReader(
                new InputStreamReader(child.getInputStream(), StandardCharsets.UTF_8));
            List<String> said = new ArrayList<>();
            for (String line; (line = out.readLine()) != null && !line.equals("sent");) {
                said.add(line);
            }
            assertEquals("exchanged " + count, said.isEmpty() ? null : said.get(said.size() - 1),
                String.join("\n", said));
            // The last command has gone out, and its exchange waits.
            child.destroyForcibly(); // SIGKILL
            assertEquals(137, child.waitFor());
        } finally {
            child.destroyForcibly();
            child.waitFor(10, TimeUnit.SECONDS);
        }
        List<Recordings.Chunk> chunks = chunks(file);
        assertEquals(2 * count, chunks.size(), chunks.toString());
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            sim.replay(file);
            for (int i = 0; i < count; i++) {
                byte[] answer = Frames.samFrame(new byte[] {0, 0, (byte) 0x90, (byte) i});
                assertArrayEquals(answer, reader.exchange(command(i), 2000), "exchange " + i);
            }
        }
    }
}
