package com.example.cardapp;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.zarn.idCardUartDevice.ExchangeException;
import com.zarn.idCardUartDevice.ExchangeException.Reason;
import com.zarn.idCardUartDevice.IdCardReader;
import com.zarn.idCardUartDevice.testing.Answer;
import com.zarn.idCardUartDevice.testing.SimulatedReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The kit's answers as an app's developer writes them: by what came, around a body, a reader
 * that stops taking bytes, a reader set to another speed, a recording replayed by command, and
 * the app's own fake of the reader.
 */
class KitAnswersTest {
    @BeforeEach
    void onlyWhereTheKitRuns() {
        assumeTrue(SimulatedReader.isSupported());
    }

    @Test
    void answersByWhatCame() throws Exception {
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            // The reader's answer names the command it answers (its second body byte).
            sim.respond(command -> Answer.withBody(0x00, command[8], 0x90));
            assertArrayEquals(Frames.of(0x00, 0x01, 0x90), reader.exchange(CardReadTest.FIND));
            assertArrayEquals(Frames.of(0x00, 0x02, 0x90), reader.exchange(CardReadTest.SELECT));
            assertArrayEquals(CardReadTest.FIND, sim.takeCommand(1000));
        }
    }

    /** A reader that stops taking bytes: the app's send fills the line and waits out 10 s. */
    @Test
    void aStalledReaderTimesTheSendOut() throws Exception {
        byte[] big = Answer.withBody(new byte[65535]).bytes();
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            sim.enqueue(Answer.stall());
            long t0 = System.nanoTime();
            ExchangeException e =
                assertThrows(ExchangeException.class, () -> reader.exchange(big, 300));
            long ms = (System.nanoTime() - t0) / 1_000_000;
            assertEquals(Reason.SEND_TIMED_OUT, e.reason(), e.getMessage());
            assertEquals(0, e.received().length);
            assertTrue(ms >= 9_900 && ms <= 10_000 + ReasonsTest.SLACK_MS, ms + " ms");
        }
    }

    /** The app's speed setting against a reader set to 9600 baud. */
    @Test
    void aReaderAtAnotherSpeed() throws Exception {
        byte[] ok = Frames.of(0x00, 0x00, 0x90);
        try (SimulatedReader sim = SimulatedReader.start()) {
            sim.speed(9600);
            sim.enqueue(ok);
            sim.enqueue(ok);
            try (IdCardReader reader = IdCardReader.open(sim.devicePath())) {
                assertEquals(Reason.NOT_A_FRAME,
                    assertThrows(
                        ExchangeException.class, () -> reader.exchange(CardReadTest.FIND, 300))
                        .reason());
            }
            try (IdCardReader reader =
                     IdCardReader.open(sim.devicePath(), new IdCardReader.Options().speed(9600))) {
                assertArrayEquals(ok, reader.exchange(CardReadTest.FIND));
            }
        }
    }

    /** In the field the app retried its first command; replayed by command, the read goes on. */
    @Test
    void aRetryReplayedByCommand(@TempDir Path dir) throws Exception {
        Path recording = dir.resolve("field.rec");
        Files.write(recording,
            ("# idcard recording 1\n"
                + "0 app>reader " + Frames.hex(CardReadTest.FIND) + "\n"
                + "9000 reader>app aaaaaa9669000390009f\n"
                + "200000 app>reader " + Frames.hex(CardReadTest.SELECT) + "\n"
                + "209000 reader>app aaaaaa9669000390009f\n"
                + "400000 app>reader " + Frames.hex(CardReadTest.READ) + "\n"
                + "410000 reader>app " + Frames.hex(Frames.of(0x00, 0x00, 0x90, 0x4e)) + "\n"
                + "600000 app>reader " + Frames.hex(CardReadTest.READ_MORE) + "\n"
                + "610000 reader>app aaaaaa9669000390009f\n")
                .getBytes(StandardCharsets.US_ASCII));
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(sim.devicePath())) {
            sim.replay(recording, SimulatedReader.Match.COMMAND);
            reader.exchange(CardReadTest.FIND);
            assertThrows(ExchangeException.class, () -> reader.exchange(CardReadTest.FIND, 200));
            assertArrayEquals(
                Frames.of(0x00, 0x00, 0x90, 0x4e), CardReadTest.readCardAfterFind(reader));
        }
    }

    /** The app's code under test takes any reader: here its own fake, which fails once. */
    interface CardLine {
        byte[] exchange(byte[] command) throws ExchangeException;
    }

    /** The app's retry: a command that got no answer is sent once more. */
    static byte[] withOneRetry(CardLine line, byte[] command) throws ExchangeException {
        try {
            return line.exchange(command);
        } catch (ExchangeException e) {
            if (e.reason() != Reason.NO_ANSWER) {
                throw e;
            }
            return line.exchange(command);
        }
    }

    @Test
    void theAppsOwnFakeFailsAsTheLibraryDoes() throws Exception {
        byte[] ok = Frames.of(0x00, 0x00, 0x90);
        List<byte[]> sent = new ArrayList<>();
        CardLine fake = command -> {
            sent.add(command);
            if (sent.size() == 1) {
                throw new ExchangeException(
                    Reason.NO_ANSWER, "no answer within 5 s, 0 bytes received", new byte[0]);
            }
            return ok;
        };
        assertArrayEquals(ok, withOneRetry(fake, CardReadTest.FIND));
        assertEquals(2, sent.size());
        CardLine gone = command -> {
            throw new ExchangeException(Reason.LINE_GONE, "the line is gone", new byte[] {1});
        };
        ExchangeException e =
            assertThrows(ExchangeException.class, () -> withOneRetry(gone, CardReadTest.FIND));
        assertEquals(Reason.LINE_GONE, e.reason());
        assertArrayEquals(new byte[] {1}, e.received());
    }
}
