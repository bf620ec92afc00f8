package com.zarn.idCardUartDevice;

import com.zarn.idCardUartDevice.testing.SimulatedReader;
import idcardtest.support.Frames;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * What the recording tests share: a recording's chunks as its text has them, the outcome of an
 * exchange in one line, and the card reads of a child JVM that is killed while it records.
 */
final class Recordings {
    private Recordings() {}

    /** One chunk of a recording: its direction, its bytes in hex and its time in microseconds. */
    record Chunk(String direction, String hex, long us) {
        /** The direction and the bytes, which a replay must give alike. */
        String what() {
            return direction + " " + hex;
        }
    }

    /** The chunks of the recording `file`, after its first line; comments left out. */
    static List<Chunk> chunks(Path file) throws IOException {
        List<String> lines = Files.readAllLines(file);
        if (lines.isEmpty() || !lines.get(0).equals("# idcard recording 1")) {
            throw new AssertionError(file + " has no first line: " + lines);
        }
        List<Chunk> chunks = new ArrayList<>();
        for (String line : lines.subList(1, lines.size())) {
            if (line.isEmpty() || line.startsWith("#")) {
                continue;
            }
            String[] f = line.split(" ");
            chunks.add(new Chunk(f[1], f[2], Long.parseLong(f[0])));
        }
        return chunks;
    }

    /** The i-th command of a card read: a whole frame of its own. */
    static byte[] command(int i) {
        return Frames.samFrame(new byte[] {(byte) 0xa0, (byte) i, (byte) 0xa2});
    }

    /** How an exchange ended: "answer HEX", or the reason and the bytes that came. */
    static String outcome(IdCardReader reader, byte[] command, int waitMillis) {
        try {
            return "answer " + Frames.hex(reader.exchange(command, waitMillis));
        } catch (ExchangeException e) {
            return e.reason() + " " + Frames.hex(e.received());
        }
    }

    /**
     * The child JVM of the kill case: records ARGS[1] exchanges of a reader on a kit of its own
     * to ARGS[0], says "exchanged N" after each, then "sent" once the command of an exchange
     * that no answer ends has reached the kit, and waits there to be killed.
     */
    public static void main(String[] args) throws Exception {
        int count = Integer.parseInt(args[1]);
        try (SimulatedReader sim = SimulatedReader.start();
             IdCardReader reader = IdCardReader.open(
                 sim.devicePath(), new IdCardReader.Options().record(new java.io.File(args[0])))) {
            for (int i = 0; i < count; i++) {
                sim.enqueue(Frames.samFrame(new byte[] {0, 0, (byte) 0x90, (byte) i}));
                reader.exchange(command(i));
                System.out.println("exchanged " + (i + 1));
            }
            Thread told = new Thread(() -> {
                try {
                    for (int i = 0; i <= count; i++) {
                        sim.takeCommand();
                    }
                    System.out.println("sent");
                    System.out.flush();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            });
            told.setDaemon(true);
            told.start();
            reader.exchange(command(count), 600000);
        }
    }
}
