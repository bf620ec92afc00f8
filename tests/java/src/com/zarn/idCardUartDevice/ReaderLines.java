package com.zarn.idCardUartDevice;

import idcardtest.support.SimReader;
import idcardtest.support.TestNative;
import java.io.IOException;
import java.nio.file.Paths;
import java.util.List;

/** The lines the IdCardReader tests run on, with the test playing the reader. */
final class ReaderLines {
    private ReaderLines() {}

    /** A line to open and what plays its far end. */
    interface Line extends AutoCloseable {
        String path();

        @Override void close();
    }

    /** The simulated reader playing a scenario. */
    static Line sim(String scenario, String... options) {
        SimReader reader = SimReader.start(scenario, options);
        return new Line() {
            @Override
            public String path() {
                return reader.path();
            }

            @Override
            public void close() {
                reader.close();
            }
        };
    }

    /** A pseudo-terminal whose far end reads nothing: a long send stalls once it is full. */
    static Line stalled() {
        int master = TestNative.openPtyMaster();
        if (master < 0) {
            throw new IllegalStateException("no pseudo-terminal: " + TestNative.strerror(-master));
        }
        String path = TestNative.ptySlavePath(master);
        return new Line() {
            @Override
            public String path() {
                return path;
            }

            @Override
            public void close() {
                TestNative.close(master);
            }
        };
    }

    /** A command frame whose body is {@code length} bytes of i * 3. */
    static byte[] command(int length) {
        byte[] body = new byte[length];
        for (int i = 0; i < length; i++) body[i] = (byte) (i * 3);
        return idcardtest.support.Frames.samFrame(body);
    }

    /** What this process has open: "NUMBER -> TARGET", sorted. */
    static List<String> openDescriptors() throws IOException {
        return ExchangeSoakTest.openDescriptors();
    }

    /** Whether any descriptor of this process is open on {@code path}. */
    static boolean holds(String path) throws IOException {
        String real = Paths.get(path).toRealPath().toString();
        return openDescriptors().stream().anyMatch(d -> d.endsWith(" -> " + real));
    }

    static long millisSince(long startNanos) {
        return (System.nanoTime() - startNanos) / 1_000_000;
    }
}
