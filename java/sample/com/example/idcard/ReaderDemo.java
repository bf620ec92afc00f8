package com.example.idcard;

import static com.zarn.idCardUartDevice.publicSecurityIDCardLib.CANNOT_OPEN;
import static com.zarn.idCardUartDevice.publicSecurityIDCardLib.EXCHANGE_FAILED;

import com.zarn.idCardUartDevice.ExchangeException;
import com.zarn.idCardUartDevice.IdCardReader;
import com.zarn.idCardUartDevice.JniReturnData;
import com.zarn.idCardUartDevice.publicSecurityIDCardLib;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * Calls libIdentityCardUart the way an Android application does, and says in plain words what
 * each call did and how long it took.
 *
 * <pre>
 * java -Djava.library.path=DIR -cp CLASSES com.example.idcard.ReaderDemo
 *     [--reader DEVICE] [--missing-device PATH] [--silent-reader DEVICE] [--decoder LIBRARY]
 * </pre>
 *
 * Each option runs its steps; steps whose option is not given are skipped. The first steps use
 * {@link IdCardReader}, the app's own API: a reader kept open for several exchanges, and a
 * waiting exchange ended by closing the reader from another thread. The later ones use the
 * fixed entries. Two things to copy into an application:
 *
 * <ul>
 *   <li>All calls go through one worker thread. An exchange can block for up to 15 seconds
 *       (10 to send, 5 to receive), so on Android never call it on the main thread; the one
 *       worker also keeps the calls in the order they were made.
 *   <li>The outcome is in the returned number first: CANNOT_OPEN (-1001) means the device could
 *       not be opened and the result object was not touched; otherwise the number is also in
 *       {@code result}, and {@code iDCardData} holds the answer only when one came.
 * </ul>
 */
public final class ReaderDemo {
    private static final byte[] PREAMBLE = {
        (byte) 0xAA, (byte) 0xAA, (byte) 0xAA, (byte) 0x96, 0x69};

    /** The one thread that talks to the library. */
    private final ExecutorService readerThread = Executors.newSingleThreadExecutor(r -> {
        Thread t = new Thread(r, "card-reader");
        t.setDaemon(true);
        return t;
    });

    private int unexpected = 0;

    /** A security-module command frame: AA AA AA 96 69, the body's length (2 bytes), the body. */
    public static byte[] samFrame(byte... body) {
        byte[] frame = Arrays.copyOf(PREAMBLE, PREAMBLE.length + 2 + body.length);
        frame[5] = (byte) (body.length >> 8);
        frame[6] = (byte) body.length;
        System.arraycopy(body, 0, frame, 7, body.length);
        return frame;
    }

    /** Outcome of one exchange: the returned number, the result object, the time it took. */
    public static final class Exchange {
        public final int status;
        public final JniReturnData ret;
        public final long nanos;

        Exchange(int status, JniReturnData ret, long nanos) {
            this.status = status;
            this.ret = ret;
            this.nanos = nanos;
        }
    }

    /** Starts an exchange on the reader thread. */
    public Future<Exchange> exchange(String device, byte[] command) {
        return readerThread.submit(() -> {
            JniReturnData ret = new JniReturnData();
            long t0 = System.nanoTime();
            int status = publicSecurityIDCardLib.idSamDataExchange(ret, device, command);
            return new Exchange(status, ret, System.nanoTime() - t0);
        });
    }

    /** Starts a decoder call on the reader thread; the result is null when it failed. */
    public Future<byte[]> unpack(byte[] packed, String decoderLibrary) {
        return readerThread.submit(
            () -> publicSecurityIDCardLib.ZarnIdUnpack(packed, decoderLibrary));
    }

    // ---- the steps ------------------------------------------------------------------------

    private static final byte[] COMMAND = samFrame((byte) 0xA0, (byte) 0x01, (byte) 0xA2);

    void readerKeptOpen(String device) throws Exception {
        heading("IdCardReader: a reader kept open for a card read of 3 exchanges");
        say("Device:      " + device);
        say("Calling IdCardReader.open(device), then reader.exchange(command) 3 times ...");
        int answered = waitFor(readerThread.submit(() -> {
            int n = 0;
            try (IdCardReader reader = IdCardReader.open(device)) {
                for (int i = 1; i <= 3; i++) {
                    long t0 = System.nanoTime();
                    byte[] answer = reader.exchange(COMMAND);
                    say("Exchange " + i + ":  " + describeFrame(answer) + " in "
                        + millis(System.nanoTime() - t0));
                    n++;
                }
            }
            return n;
        }));
        say("The reader is closed again (try-with-resources).");
        expect(answered == 3, "3 answers on one open line");
    }

    void closeEndsExchange(String device) throws Exception {
        heading("IdCardReader: close() from another thread ends a waiting exchange");
        say("Device:      " + device + "  (this simulated reader stays silent)");
        IdCardReader reader = IdCardReader.open(device);
        Future<ExchangeException> call = readerThread.submit(() -> {
            try {
                reader.exchange(COMMAND);
                return null;
            } catch (ExchangeException e) {
                return e;
            }
        });
        say("The worker's exchange waits for an answer; closing the reader after 1 s ...");
        Thread.sleep(1000);
        long closed = System.nanoTime();
        reader.close();
        ExchangeException e = waitFor(call);
        long nanos = System.nanoTime() - closed;
        say("The exchange ended " + millis(nanos) + " after the close, with "
            + (e == null ? "an answer" : "ExchangeException " + e.reason()));
        if (e != null)
            say("Message:     " + e.getMessage());
        expect(e != null && e.reason() == ExchangeException.Reason.CLOSED && nanos < 1_000_000_000L,
            "CLOSED at once, not at the 5-second limit");
    }

    void answeringReader(String device) throws Exception {
        heading("Exchange with a reader that answers");
        say("Device:      " + device);
        say("Command:     " + describeFrame(COMMAND));
        say("Calling idSamDataExchange(ret, device, command) ...");
        Exchange e = waitFor(exchange(device, COMMAND));
        say("Returned:    " + e.status + "  (" + meaning(e.status) + ")");
        say("ret.result:  " + e.ret.result);
        if (e.ret.iDCardData != null) {
            say("ret.iDCardData: \"" + e.ret.iDCardData + "\"");
            say("             = " + describeFrame(fromHex(e.ret.iDCardData)));
        } else {
            say("ret.iDCardData: null");
        }
        say("Time:        " + millis(e.nanos));
        expect(e.status > 0 && e.ret.result == e.status && e.ret.iDCardData != null,
            "an answer frame came back");
    }

    void missingDevice(String path) throws Exception {
        heading("A device that cannot be opened");
        say("Device:      " + path + "  (there is nothing at this path)");
        say("Calling idSamDataExchange(ret, device, command) ...");
        say("(the library reports the system's reason itself, on the next line)");
        Exchange e = waitFor(exchange(path, COMMAND));
        say("Returned:    " + e.status + "  (" + meaning(e.status) + ")");
        say("ret.result:  " + e.ret.result + ", ret.iDCardData: " + e.ret.iDCardData
            + "  (left as they were: nothing was exchanged)");
        say("Time:        " + millis(e.nanos));
        expect(e.status == CANNOT_OPEN, "the open failed at once with -1001");
    }

    void silentReader(String device) throws Exception {
        heading("A reader that never answers");
        say("Device:      " + device + "  (this simulated reader stays silent)");
        say("Calling idSamDataExchange(ret, device, command): the command goes out, then the");
        say("library waits at most 5 seconds for the answer ...");
        Exchange e = waitFor(exchange(device, COMMAND));
        say("Returned:    " + e.status + " after " + seconds(e.nanos) + "  (" + meaning(e.status)
            + ")");
        say("ret.result:  " + e.ret.result + ", ret.iDCardData: " + e.ret.iDCardData
            + "  (no answer, so no data)");
        expect(e.status == EXCHANGE_FAILED && e.nanos > 4_500_000_000L && e.nanos < 7_000_000_000L,
            "-100 once the 5-second limit ran out");
    }

    void decoder(String library) throws Exception {
        heading("Unpacking through a decoder library");
        byte[] packed = new byte[1025];
        byte[] text = "hello from the packed block".getBytes(StandardCharsets.US_ASCII);
        System.arraycopy(text, 0, packed, 0, text.length);
        say("Decoder:     " + library);
        say("Packed:      1025 bytes beginning with the text \""
            + new String(text, StandardCharsets.US_ASCII) + "\"");
        say("Calling ZarnIdUnpack(packed, decoder) ...");
        long t0 = System.nanoTime();
        byte[] out = waitFor(unpack(packed, library));
        long nanos = System.nanoTime() - t0;
        if (out != null) {
            say("Returned:    a byte array of " + out.length + " bytes, beginning with");
            say("             \"" + leadingText(out) + "\"");
        } else {
            say("Returned:    null (the decoder failed to load or to run; see the log, tag clog)");
        }
        say("Time:        " + millis(nanos));
        expect(out != null && out.length == 40000, "the decoder's 40000-byte output came back");

        String missing = library + ".missing";
        System.out.println();
        say("The same call with a decoder library that does not exist:");
        say("Decoder:     " + missing);
        t0 = System.nanoTime();
        out = waitFor(unpack(packed, missing));
        nanos = System.nanoTime() - t0;
        say("Returned:    " + (out == null ? "null" : out.length + " bytes")
            + "  (on Android the reason is in the log under the tag clog)");
        say("Time:        " + millis(nanos));
        expect(out == null, "null for a missing decoder");
    }

    // ---- waiting, and words for the numbers -----------------------------------------------

    /** Waits for a call, printing a line for every second it keeps waiting. */
    private static <T> T waitFor(Future<T> call) throws InterruptedException, ExecutionException {
        long start = System.nanoTime();
        for (int second = 1;; second++) {
            long due = start + second * 1_000_000_000L;
            try {
                return call.get(Math.max(0, due - System.nanoTime()), TimeUnit.NANOSECONDS);
            } catch (TimeoutException stillRunning) {
                say("    ... still waiting, " + second + " s");
            }
        }
    }

    static String meaning(int status) {
        if (status == CANNOT_OPEN)
            return "the device could not be opened";
        if (status == EXCHANGE_FAILED)
            return "the exchange failed: no acceptable answer";
        if (status > 0)
            return "success: an answer frame of " + status + " bytes";
        return "unexpected";
    }

    static String describeFrame(byte[] f) {
        String hex = toHex(f);
        if (f.length < 7)
            return hex + " (" + f.length + " bytes)";
        int len = (f[5] & 0xFF) << 8 | (f[6] & 0xFF);
        return hex + " (" + f.length + " bytes: start " + hex.substring(0, 10) + ", length " + len
            + ", body " + hex.substring(14) + ")";
    }

    static String toHex(byte[] bytes) {
        StringBuilder sb = new StringBuilder(bytes.length * 2);
        for (byte b : bytes) sb.append(String.format("%02x", b & 0xFF));
        return sb.toString();
    }

    static byte[] fromHex(String hex) {
        byte[] out = new byte[hex.length() / 2];
        for (int i = 0; i < out.length; i++) {
            out[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
        }
        return out;
    }

    private static String leadingText(byte[] out) {
        int n = 0;
        while (n < out.length && n < 200 && out[n] != 0) n++;
        return new String(out, 0, n, StandardCharsets.US_ASCII);
    }

    private static String millis(long nanos) {
        return String.format("%.1f ms", nanos / 1e6);
    }

    private static String seconds(long nanos) {
        return String.format("%.2f s", nanos / 1e9);
    }

    private static int step = 0;

    private static void heading(String title) {
        System.out.println();
        System.out.println("Step " + (++step) + ". " + title);
    }

    private static void say(String line) {
        System.out.println("  " + line);
    }

    private void expect(boolean ok, String what) {
        say(ok ? "=> as expected: " + what : "=> NOT as expected: " + what);
        if (!ok)
            unexpected++;
    }

    // ---- main ---------------------------------------------------------------------------

    public static void main(String[] args) throws Exception {
        String reader = null, missing = null, silent = null, decoder = null;
        for (int i = 0; i < args.length; i++) {
            String value = i + 1 < args.length ? args[i + 1] : null;
            switch (args[i]) {
                case "--reader":
                    reader = value;
                    i++;
                    break;
                case "--missing-device":
                    missing = value;
                    i++;
                    break;
                case "--silent-reader":
                    silent = value;
                    i++;
                    break;
                case "--decoder":
                    decoder = value;
                    i++;
                    break;
                default:
                    System.err.println("unknown argument: " + args[i]);
                    System.exit(2);
            }
        }
        try {
            // The declaration class loads libIdentityCardUart when it is first used.
            Class.forName(publicSecurityIDCardLib.class.getName());
        } catch (UnsatisfiedLinkError e) {
            System.err.println("libIdentityCardUart could not be loaded: " + e.getMessage());
            System.err.println(
                "Run with -Djava.library.path=<the folder holding libIdentityCardUart.so>");
            System.exit(1);
        }
        System.out.println(
            "libIdentityCardUart loaded; every call below runs on one worker thread.");

        ReaderDemo demo = new ReaderDemo();
        if (reader != null)
            demo.readerKeptOpen(reader);
        if (silent != null)
            demo.closeEndsExchange(silent);
        if (reader != null)
            demo.answeringReader(reader);
        if (missing != null)
            demo.missingDevice(missing);
        if (silent != null)
            demo.silentReader(silent);
        if (decoder != null)
            demo.decoder(decoder);
        System.out.println();
        System.out.println(demo.unexpected == 0
                ? "Every step behaved as expected."
                : demo.unexpected + " step(s) did NOT behave as expected.");
        System.exit(demo.unexpected == 0 ? 0 : 1);
    }
}
