package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.Recordings.chunks;
import static com.zarn.idCardUartDevice.Recordings.command;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.zarn.idCardUartDevice.testing.SimulatedReader;
import idcardtest.support.Frames;
import idcardtest.support.LogCapture;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * A recording on a file system that fills up (a small tmpfs of the test's own, mounted by
 * with_small_tmpfs.sh at the folder the property idcard.small_fs names): the recording stops
 * with the write's own reason while the exchanges go on, and keeps its whole exchanges; a new
 * recording there is refused at the open.
 */
class RecordingFullDiskTest {
    static final byte[] OK = Frames.samFrame(new byte[] {0x00, 0x00, (byte) 0x90});

    @Test
    void aFullFileSystemStopsTheRecordingAndTheExchangesGoOn() throws Exception {
        String small = System.getProperty("idcard.small_fs");
        assumeTrue(small != null, "no small file system to fill (idcard.small_fs)");
        Path file = Paths.get(small, "r.rec");
        LogCapture.start();
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(
                 sim.devicePath(), new IdCardReader.Options().record(file.toFile()))) {
            int i = 0;
            for (; i < 100000 && reader.recordingStopped() == null; i++) {
                sim.enqueue(OK);
                assertArrayEquals(OK, reader.exchange(command(i % 200)));
            }
            String why = "cannot write " + file + ": No space left on device";
            IOException stopped = reader.recordingStopped();
            assertEquals(why, stopped == null ? null : stopped.getMessage());
            for (int j = 0; j < 3; j++) {
                sim.enqueue(OK);
                assertArrayEquals(OK, reader.exchange(command(j)), "after the stop");
            }
            assertEquals(List.of(new LogCapture.Line(FailureLogTest.WARN, "clog",
                             "IdCardReader: the recording stopped: " + why
                                 + "; exchanges go on unrecorded")),
                LogCapture.take());
            assertEquals(2 * (i - 1), chunks(file).size(), "every exchange before the stop");

            // What room is left is taken; a new recording cannot take its first line.
            try (OutputStream filler = Files.newOutputStream(Paths.get(small, "filler"))) {
                byte[] block = new byte[4096];
                while (true) {
                    filler.write(block);
                    filler.flush();
                }
            } catch (IOException full) {
                // full
            }
            Path other = Paths.get(small, "other.rec");
            try (SimulatedReader second = SimulatedReader.start()) {
                IOException e = assertThrows(IOException.class,
                    ()
                        -> IdCardReader.open(second.devicePath(),
                            new IdCardReader.Options().record(other.toFile())));
                assertEquals("cannot write " + other + ": No space left on device", e.getMessage());
            }
        }
        try (SimulatedReader sim = SimulatedReader.start()) {
            sim.replay(file);
        }
    }
}
