package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.Recordings.chunks;
import static com.zarn.idCardUartDevice.Recordings.command;
import static com.zarn.idCardUartDevice.Recordings.outcome;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.zarn.idCardUartDevice.testing.Answer;
import com.zarn.idCardUartDevice.testing.SimulatedReader;
import idcardtest.support.Frames;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * What an app records replays alike: a card read with an answer of each kind, recorded through
 * Options().record, served again by the kit's replay to a reader that records too; both files
 * hold the same chunks, the reader's pauses within 20 ms. (Run alone: a machine busy with the
 * rest of the suite can stretch a pause.)
 */
class RecordingReplayTest {
    static final byte[] OK = Frames.samFrame(new byte[] {0x00, 0x00, (byte) 0x90});
    static final byte[] TEXT = Frames.samFrame(40, i -> 0x30 + i % 10);

    @TempDir Path dir;

    /** One exchange of the card read: what the kit answers, how long the app waits for it. */
    record Step(String outcome, Answer answer, int waitMillis) {}

    static List<Step> cardRead() {
        return List.of(new Step("answer " + Frames.hex(OK), Answer.frame(OK), 2000),
            new Step("answer " + Frames.hex(TEXT),
                Answer.frame(TEXT).inPieces(7, 20).withGaps(40, 60), 2000),
            new Step("answer " + Frames.hex(OK), Answer.frame(OK).after(80), 2000),
            new Step("INCOMPLETE_ANSWER " + Frames.hex(Arrays.copyOf(OK, 8)),
                Answer.raw(Arrays.copyOf(OK, 8)), 300),
            new Step("NOT_A_FRAME ", Answer.raw(Frames.bytes(1, 2, 3)), 300),
            new Step("ANSWER_TOO_LONG aaaaaa96690dac",
                Answer.raw(Frames.bytes(0xaa, 0xaa, 0xaa, 0x96, 0x69, 0x0d, 0xac)), 2000),
            new Step("BYTES_BEYOND_FRAME " + Frames.hex(OK),
                Answer.frame(OK).after(30).followedBy(Frames.bytes(7, 7)), 2000),
            new Step("NO_ANSWER ", Answer.silence(), 300));
    }

    /** Runs the card read on `sim` through a reader recording to `file`; the outcomes. */
    static List<String> read(SimulatedReader sim, Path file) throws Exception {
        List<String> outcomes = new ArrayList<>();
        try (IdCardReader reader = IdCardReader.open(
                 sim.devicePath(), new IdCardReader.Options().record(file.toFile()))) {
            List<Step> steps = cardRead();
            for (int i = 0; i < steps.size(); i++) {
                outcomes.add(outcome(reader, command(i), steps.get(i).waitMillis()));
                // What is left of a refused answer reaches the line before the next command.
                Thread.sleep(150);
            }
            assertNull(reader.recordingStopped());
        }
        return outcomes;
    }

    @Test
    void aCardReadOfEachKindReplaysAlike() throws Exception {
        Path first = dir.resolve("first.rec");
        Path again = dir.resolve("again.rec");
        List<String> want = new ArrayList<>();
        for (Step s : cardRead()) {
            want.add(s.outcome());
        }
        List<String> recorded;
        try (SimulatedReader sim = SimulatedReader.start()) {
            for (Step s : cardRead()) {
                sim.enqueue(s.answer());
            }
            recorded = read(sim, first);
        }
        assertEquals(want, recorded, "the card read as recorded");
        List<String> replayed;
        try (SimulatedReader sim = SimulatedReader.start()) {
            sim.replay(first);
            replayed = read(sim, again);
        }
        assertEquals(recorded, replayed, "the card read as replayed");

        List<Recordings.Chunk> a = chunks(first);
        List<Recordings.Chunk> b = chunks(again);
        assertEquals(a.stream().map(Recordings.Chunk::what).toList(),
            b.stream().map(Recordings.Chunk::what).toList(), "the chunks");
        // Only the reader's pauses are the replay's to keep; the app's are its own.
        long worst = 0;
        for (int i = 1; i < a.size(); i++) {
            if (!a.get(i).direction().equals("reader>app")) {
                continue;
            }
            long recordedGap = a.get(i).us() - a.get(i - 1).us();
            long replayedGap = b.get(i).us() - b.get(i - 1).us();
            worst = Math.max(worst, Math.abs(recordedGap - replayedGap));
            assertTrue(Math.abs(recordedGap - replayedGap) <= 20000,
                "chunk " + i + ": pause " + recordedGap + " us recorded, " + replayedGap
                    + " us replayed");
        }
        System.out.println(a.size() + " chunks replayed alike, the reader's pauses within " + worst
            + " us of the recorded ones");
    }
}
