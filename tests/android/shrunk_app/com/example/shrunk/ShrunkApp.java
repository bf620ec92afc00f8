package com.example.shrunk;

import com.serial.zruart.DataProvider;
import com.zarn.idCardUartDevice.ExchangeException;
import com.zarn.idCardUartDevice.ExchangeException.Reason;
import com.zarn.idCardUartDevice.IdCardReader;
import com.zarn.idCardUartDevice.JniReturnData;
import com.zarn.idCardUartDevice.publicSecurityIDCardLib;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

/**
 * An app as a shrinker leaves it, going every way into the library's native code and checking
 * what an app relies on there. Compiled for Java 8 against the AAR's classes only, then shrunk,
 * optimised and obfuscated with the AAR's rules and a keep on this main alone.
 *
 * <pre>
 *   ShrunkApp reader SIMREADER DECODER STALLED   the reader, the fixed entry, the decoder
 *   ShrunkApp ttyS0                              serialOpen and serialSend on /dev/ttyS0
 * </pre>
 *
 * SIMREADER is the simulated reader's program, DECODER a decoder library, STALLED a terminal
 * that nobody reads. Each check prints "ok NAME"; the first that fails prints "FAILED NAME: WHY"
 * and ends the program with status 1, so that a missing rule shows at once.
 */
public final class ShrunkApp {
    static final byte[] COMMAND = frame(0x20, 0x01, 0x22);
    static final byte[] ANSWER = frame(0x90, 0x00, 0x9F);
    static final byte[] BEGUN = bytes(0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x10, 0x01, 0x02);
    static final byte[] TOO_LONG = bytes(0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x0D, 0xAC);
    static final byte[] NOTHING = new byte[0];
    static final int LIMIT_MS = 300;

    /** Null when all is well, else what was wrong. */
    interface Check extends Callable<String> {}

    private ShrunkApp() {}

    public static void main(String[] args) throws Exception {
        if (args.length == 4 && args[0].equals("reader")) {
            reader(args[1], args[2], args[3]);
        } else if (args.length == 1 && args[0].equals("ttyS0")) {
            check("serialOpen and serialSend on /dev/ttyS0", () -> {
                int fd = DataProvider.serialOpen();
                if (fd < 0) {
                    return "serialOpen returned " + fd;
                }
                int sent = DataProvider.serialSend(fd, COMMAND);
                return sent == COMMAND.length ? null : "serialSend returned " + sent;
            });
        } else {
            System.err.println("usage: ShrunkApp reader SIMREADER DECODER STALLED | ttyS0");
            System.exit(2);
        }
        System.out.println("all checks passed");
    }

    static void reader(String simreader, String decoder, String stalled) throws Exception {
        Sim answering = Sim.start(simreader, "answer");
        try {
            check("reader open and exchange", () -> {
                try (IdCardReader reader = IdCardReader.open(answering.path)) {
                    return same(ANSWER, reader.exchange(COMMAND));
                }
            });
            check("fixed entry with JniReturnData", () -> {
                JniReturnData ret = new JniReturnData();
                int result =
                    publicSecurityIDCardLib.idSamDataExchange(ret, answering.path, COMMAND);
                if (result != ANSWER.length || ret.result != result) {
                    return "returned " + result + ", result field " + ret.result;
                }
                return hex(ANSWER).equals(ret.iDCardData) ? null : "data " + ret.iDCardData;
            });
        } finally {
            answering.stop();
        }
        check("decoder entry", () -> {
            byte[] out = publicSecurityIDCardLib.ZarnIdUnpack("packed".getBytes("UTF-8"), decoder);
            if (out == null || out.length != 40000) {
                return "no 40000 bytes from " + decoder;
            }
            String text = new String(out, 0, 80, "UTF-8");
            return text.contains("PACKED") ? null : "decoded " + text.trim();
        });
        check("reader open of a missing device", () -> {
            try (IdCardReader reader = IdCardReader.open("/nonexistent/reader")) {
                return "opened, open " + reader.isOpen();
            } catch (IOException e) {
                String want = "open /nonexistent/reader: No such file or directory";
                return want.equals(e.getMessage()) ? null : e.toString();
            }
        });
        check("a command cut short refused", () -> {
            Sim silent = Sim.start(simreader, "silent");
            try (IdCardReader reader = IdCardReader.open(silent.path)) {
                reader.exchange(Arrays.copyOf(COMMAND, COMMAND.length - 1));
                return "sent";
            } catch (IllegalArgumentException e) {
                return null;
            } finally {
                silent.stop();
            }
        });
        // The reasons that come at once first, then those that wait out a limit, side by side.
        check("LINE_GONE", failure(simreader, Reason.LINE_GONE, NOTHING, "hangup"));
        check("ANSWER_TOO_LONG",
            failure(
                simreader, Reason.ANSWER_TOO_LONG, TOO_LONG, "answer", "--answer", hex(TOO_LONG)));
        Map<String, Check> waiting = new LinkedHashMap<String, Check>();
        waiting.put("SEND_TIMED_OUT", () -> {
            byte[] big = new byte[65542];
            System.arraycopy(COMMAND, 0, big, 0, 5);
            big[5] = big[6] = (byte) 0xFF;
            return failed(stalled, big, Reason.SEND_TIMED_OUT, NOTHING);
        });
        waiting.put("CLOSED, close() waking an exchange", () -> closeWhileWaiting(simreader));
        waiting.put("NO_ANSWER", failure(simreader, Reason.NO_ANSWER, NOTHING, "silent"));
        waiting.put("INCOMPLETE_ANSWER",
            failure(simreader, Reason.INCOMPLETE_ANSWER, BEGUN, "answer", "--answer", hex(BEGUN)));
        waiting.put("NOT_A_FRAME",
            failure(simreader, Reason.NOT_A_FRAME, NOTHING, "answer", "--answer", "112233"));
        waiting.put(
            "BYTES_BEYOND_FRAME", failure(simreader, Reason.BYTES_BEYOND_FRAME, ANSWER, "toolong"));
        ExecutorService pool = Executors.newCachedThreadPool();
        List<Future<String>> outcomes = new ArrayList<Future<String>>();
        for (Check c : waiting.values()) {
            outcomes.add(pool.submit(c));
        }
        int i = 0;
        for (String name : waiting.keySet()) {
            Future<String> outcome = outcomes.get(i++);
            check(name, () -> outcome.get(30, TimeUnit.SECONDS));
        }
        pool.shutdown();
    }

    /** An exchange with the reader SCENARIO that fails for `reason`, keeping `received`. */
    static Check failure(String simreader, Reason reason, byte[] received, String... scenario) {
        return () -> {
            Sim sim = Sim.start(simreader, scenario);
            try {
                return failed(sim.path, COMMAND, reason, received);
            } finally {
                sim.stop();
            }
        };
    }

    static String failed(String path, byte[] command, Reason reason, byte[] received)
        throws IOException {
        try (IdCardReader reader = IdCardReader.open(path)) {
            reader.exchange(command, LIMIT_MS);
            return "answered";
        } catch (ExchangeException e) {
            return expected(e, reason, received);
        }
    }

    static String closeWhileWaiting(String simreader) throws Exception {
        Sim sim = Sim.start(simreader, "silent");
        IdCardReader reader = IdCardReader.open(sim.path);
        Thread closer = new Thread(() -> {
            pause(LIMIT_MS);
            reader.close();
        });
        long start = System.nanoTime();
        try {
            closer.start();
            reader.exchange(COMMAND);
            return "answered";
        } catch (ExchangeException e) {
            if (System.nanoTime() - start >= 5_000_000_000L) {
                return "ended at the answer limit, not at close(): " + e;
            }
            return expected(e, Reason.CLOSED, NOTHING);
        } finally {
            closer.join();
            reader.close();
            sim.stop();
        }
    }

    static String expected(ExchangeException e, Reason reason, byte[] received) {
        if (e.reason() != reason) {
            return "reason " + e.reason() + " (" + e.getMessage() + ")";
        }
        String kept = same(received, e.received());
        return kept == null ? null : "received(): " + kept;
    }

    static void check(String name, Check check) {
        String wrong;
        try {
            wrong = check.call();
        } catch (Throwable t) {
            t.printStackTrace();
            wrong = "threw " + t;
        }
        if (wrong != null) {
            System.out.println("FAILED " + name + ": " + wrong);
            System.exit(1);
        }
        System.out.println("ok " + name);
    }

    static String same(byte[] want, byte[] got) {
        return Arrays.equals(want, got) ? null : hex(got) + " instead of " + hex(want);
    }

    static void pause(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    static byte[] bytes(int... values) {
        byte[] out = new byte[values.length];
        for (int i = 0; i < values.length; i++) {
            out[i] = (byte) values[i];
        }
        return out;
    }

    /** AA AA AA 96 69, the body's length, the body. */
    static byte[] frame(int... body) {
        byte[] out = Arrays.copyOf(bytes(0xAA, 0xAA, 0xAA, 0x96, 0x69), body.length + 7);
        out[5] = (byte) (body.length >> 8);
        out[6] = (byte) body.length;
        for (int i = 0; i < body.length; i++) {
            out[7 + i] = (byte) body[i];
        }
        return out;
    }

    static String hex(byte[] data) {
        StringBuilder text = new StringBuilder();
        for (byte b : data) {
            text.append(String.format("%02x", b & 0xFF));
        }
        return text.toString();
    }

    /** The simulated reader as a process of its own, on the terminal it names. */
    static final class Sim {
        final Process process;
        final String path;

        private Sim(Process process, String path) {
            this.process = process;
            this.path = path;
        }

        static Sim start(String program, String... scenario) throws IOException {
            List<String> command = new ArrayList<String>();
            command.add(program);
            command.addAll(Arrays.asList(scenario));
            Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
            String line =
                new BufferedReader(new InputStreamReader(process.getInputStream(), "UTF-8"))
                    .readLine();
            if (line == null || !line.startsWith("SLAVE ")) {
                process.destroy();
                throw new IOException(command + " said " + line);
            }
            return new Sim(process, line.substring("SLAVE ".length()));
        }

        void stop() throws InterruptedException {
            process.destroy();
            process.waitFor();
        }
    }
}
