package idcardtest.soak;

import com.zarn.idCardUartDevice.ExchangeException;
import com.zarn.idCardUartDevice.IdCardReader;
import com.zarn.idCardUartDevice.JniReturnData;
import com.zarn.idCardUartDevice.publicSecurityIDCardLib;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The Java soak: IdCardReader (closed from another thread, a second thread's exchange waiting
 * its turn) and the fixed entry idSamDataExchange on many pseudo-terminals at once, under the
 * same plans and checks as idcard-soak's C names.
 *
 * <pre>
 * JavaSoak [--seconds N] [--seed S] [--lines N] [--warmup N]
 * JavaSoak --seed S --replay LINE:EXCHANGE
 * </pre>
 */
public final class JavaSoak {
    static long seed;
    static int lines = 8;
    static double seconds = 60;
    static double warmup = -1;
    static int replayLine = -1;
    static int replayExchange;
    static long endNanos;

    static final AtomicLong exchanges = new AtomicLong();
    static final AtomicLong mismatches = new AtomicLong();
    static final AtomicLong hangUps = new AtomicLong();
    static final AtomicLong closes = new AtomicLong();
    static final AtomicLong lineFaults = new AtomicLong();
    static final AtomicLong latestCloseMicros = new AtomicLong();
    static final ScheduledExecutorService closer = Executors.newScheduledThreadPool(2, daemon());
    static ExecutorService queued;

    private JavaSoak() {}

    static java.util.concurrent.ThreadFactory daemon() {
        return r -> {
            Thread t = new Thread(r);
            t.setDaemon(true);
            return t;
        };
    }

    /** What one call gave: "ok" or a reason's name (or "failure"), its bytes and its time. */
    static final class Result {
        String verdict;
        byte[] bytes = new byte[0];
        double millis;
        String extra = "";
    }

    static Result exchange(IdCardReader reader, byte[] command, int limit, long t0) {
        Result r = new Result();
        try {
            r.bytes = reader.exchange(command, limit);
            r.verdict = "ok";
        } catch (ExchangeException e) {
            r.verdict = e.reason().name();
            r.bytes = e.received();
        }
        r.millis = (System.nanoTime() - t0) / 1e6;
        return r;
    }

    static byte[] unhex(String s) {
        byte[] b = new byte[s.length() / 2];
        for (int i = 0; i < b.length; i++) {
            b[i] = (byte) Integer.parseInt(s.substring(2 * i, 2 * i + 2), 16);
        }
        return b;
    }

    static Result fixedEntry(String path, byte[] command) {
        JniReturnData ret = new JniReturnData();
        ret.result = 12345;
        ret.iDCardData = "untouched";
        long t0 = System.nanoTime();
        int status = publicSecurityIDCardLib.idSamDataExchange(ret, path, command);
        Result r = new Result();
        r.millis = (System.nanoTime() - t0) / 1e6;
        if (status >= 0) {
            r.verdict = "ok";
            if (ret.result != status)
                r.extra = "ret.result " + ret.result + ", the call " + status;
            if (!ret.iDCardData.matches("([0-9a-f]{2})*")) {
                r.extra += " ret.iDCardData is no lowercase hex: " + ret.iDCardData;
            } else {
                r.bytes = unhex(ret.iDCardData);
            }
        } else {
            r.verdict = "failure";
            if (status != publicSecurityIDCardLib.EXCHANGE_FAILED || ret.result != status
                || !"untouched".equals(ret.iDCardData)) {
                r.extra = "status " + status + ", ret.result " + ret.result + ", ret.iDCardData "
                    + ret.iDCardData + "; want -100, -100 and the data left as it was";
            }
        }
        return r;
    }

    static void report(int line, int n, int driver, Result r, String more, String label) {
        String extra = r.extra + (more.isEmpty() ? "" : (r.extra.isEmpty() ? "" : "; ") + more);
        String mismatch =
            SoakNative.check(seed, line, n, driver, r.verdict, r.bytes, r.millis, extra);
        if (mismatch.isEmpty()) {
            if (replayLine >= 0) {
                System.out.printf("as the contract allows: %s after %.0f ms with %d bytes%n",
                    r.verdict, r.millis, r.bytes.length);
            }
            return;
        }
        mismatches.incrementAndGet();
        synchronized (JavaSoak.class) {
            System.out.println(label + mismatch);
        }
    }

    static IdCardReader openReader(String path) {
        try {
            return IdCardReader.open(path);
        } catch (IOException e) {
            mismatches.incrementAndGet();
            System.out.println("MISMATCH seed=" + seed + ": IdCardReader.open(" + path + "): " + e);
            return null;
        }
    }

    static boolean more(int n) {
        return replayLine >= 0 ? n == replayExchange : System.nanoTime() < endNanos;
    }

    static void runLine(int line) throws Exception {
        int driver = SoakNative.driverOfLine(line);
        long peer = SoakNative.openPeer(seed, line, driver);
        if (peer == 0)
            throw new IOException("line " + line + ": no pseudo-terminal");
        IdCardReader reader =
            driver == SoakNative.READER ? openReader(SoakNative.path(peer)) : null;
        for (int n = replayLine >= 0 ? replayExchange : 1; more(n); n++) {
            int[] plan = SoakNative.plan(seed, line, n, driver);
            if (replayLine >= 0) {
                System.out.println("replaying " + SoakNative.describe(seed, line, n, driver));
            }
            int fault = plan[0];
            boolean closing = fault == SoakNative.CLOSE || fault == SoakNative.CLOSE_QUEUED;
            byte[] command = SoakNative.command(line, n);
            Result r;
            Result waiting = null;
            SoakNative.callStarted(peer);
            long logLines;
            if (driver == SoakNative.READER) {
                if (reader == null)
                    break;
                final IdCardReader current = reader;
                long t0 = System.nanoTime();
                Future<Result> other = null;
                if (closing) {
                    closer.schedule(current::close, plan[1], TimeUnit.MILLISECONDS);
                    closes.incrementAndGet();
                }
                if (fault == SoakNative.CLOSE_QUEUED) {
                    other = queued.submit(() -> exchange(current, command, plan[2], t0));
                }
                r = exchange(current, command, plan[2], t0);
                logLines = SoakNative.callEnded(peer);
                if (closing && r.verdict.equals("CLOSED")) {
                    long late = (long) ((r.millis - plan[1]) * 1000);
                    latestCloseMicros.accumulateAndGet(late, Math::max);
                }
                if (other != null)
                    waiting = other.get();
            } else {
                r = fixedEntry(SoakNative.path(peer), command);
                logLines = SoakNative.callEnded(peer);
                // One log line for every failure, none for an answer.
                long want = r.verdict.equals("ok") ? 0 : 1;
                if (logLines != want) {
                    r.extra +=
                        (r.extra.isEmpty() ? "" : "; ") + logLines + " log lines, want " + want;
                }
            }
            exchanges.incrementAndGet();
            String more = "";
            if (closing) {
                SoakNative.waitIdle(peer);
            } else if (!SoakNative.waitDone(peer, n, plan[2] + 5000)) {
                more = "the reader never got the command, or did not finish playing it";
            }
            String problems = SoakNative.takeProblems(peer);
            if (!problems.isEmpty())
                more += (more.isEmpty() ? "" : "; ") + "the reader: " + problems;
            report(line, n, driver, r, more, "");
            if (waiting != null)
                report(line, n, driver, waiting, "", "(the exchange waiting its turn) ");
            if (fault == SoakNative.HANG_UP)
                hangUps.incrementAndGet();
            if (reader != null
                && (closing || fault == SoakNative.HANG_UP || !reader.isOpen()
                    || r.verdict.equals("LINE_GONE"))) {
                reader.close();
                reader = openReader(SoakNative.path(peer));
            }
        }
        if (reader != null)
            reader.close();
        SoakNative.closePeer(peer);
    }

    static boolean parse(String[] args) {
        boolean seeded = false;
        for (int i = 0; i < args.length; i++) {
            String a = args[i];
            if (i + 1 >= args.length)
                return false;
            String v = args[++i];
            switch (a) {
                case "--seconds":
                    seconds = Double.parseDouble(v);
                    break;
                case "--seed":
                    seed = Long.parseUnsignedLong(v);
                    seeded = true;
                    break;
                case "--lines":
                    lines = Integer.parseInt(v);
                    break;
                case "--warmup":
                    warmup = Double.parseDouble(v);
                    break;
                case "--replay": {
                    String[] p = v.split(":");
                    if (p.length != 2)
                        return false;
                    replayLine = Integer.parseInt(p[0]);
                    replayExchange = Integer.parseInt(p[1]);
                    break;
                }
                default:
                    return false;
            }
        }
        if (!seeded)
            seed = System.nanoTime() ^ ProcessHandle.current().pid() << 32;
        return (replayLine < 0 || seeded) && lines > 0 && seconds > 0;
    }

    public static void main(String[] args) throws Exception {
        if (!parse(args)) {
            System.err.println("usage: JavaSoak [--seconds N] [--seed S] [--lines N] [--warmup N]\n"
                + "       JavaSoak --seed S --replay LINE:EXCHANGE");
            System.exit(2);
        }
        queued = Executors.newFixedThreadPool(Math.max(1, lines), daemon());
        if (replayLine >= 0) {
            runLine(replayLine);
            System.exit(mismatches.get() == 0 ? 0 : 1);
        }
        if (warmup < 0)
            warmup = Math.min(20, seconds / 5);
        System.out.printf("JavaSoak: seed %s, %d lines of IdCardReader and the fixed entry, %.0f s"
                + " (warm-up %.0f s)%n",
            Long.toUnsignedString(seed), lines, seconds, warmup);
        long start = System.nanoTime();
        endNanos = start + (long) (seconds * 1e9);
        // The JVM's own heap is fixed and touched up front (-Xms = -Xmx, AlwaysPreTouch); what
        // is left to grow is the code cache, class data and native memory.
        long flatness = SoakNative.newFlatness(24 << 10, 2L * lines + 8, lines + 8);
        List<Thread> threads = new ArrayList<>();
        for (int l = 0; l < lines; l++) {
            final int line = l;
            Thread t = new Thread(() -> {
                try {
                    runLine(line);
                } catch (Exception e) {
                    lineFaults.incrementAndGet();
                    System.out.println("MISMATCH seed=" + seed + " line=" + line + ": " + e);
                }
            }, "soak-line-" + l);
            t.start();
            threads.add(t);
        }
        long nextReport = start + 10_000_000_000L;
        while (System.nanoTime() < endNanos) {
            Thread.sleep(500);
            SoakNative.sample(flatness, System.nanoTime() - start >= warmup * 1e9);
            if (System.nanoTime() >= nextReport) {
                nextReport += 10_000_000_000L;
                System.out.printf("  %.0f s: %d exchanges, %d mismatches%n",
                    (System.nanoTime() - start) / 1e9, exchanges.get(), mismatches.get());
            }
        }
        for (Thread t : threads) t.join();
        SoakNative.sample(flatness, true);
        boolean flat = SoakNative.flat(flatness);
        long bad = mismatches.get() + lineFaults.get();
        boolean ok = bad == 0 && flat;
        System.out.printf("JavaSoak: seed %s: %d exchanges on %d lines in %.0f s, %d hang-ups, %d"
                + " closes from another thread (the exchange ended at most %.1f ms after the close), %d"
                + " signals taken%n  %s%n  %d mismatches%nJavaSoak: %s%n",
            Long.toUnsignedString(seed), exchanges.get(), lines, (System.nanoTime() - start) / 1e9,
            hangUps.get(), closes.get(), latestCloseMicros.get() / 1000.0,
            SoakNative.signalsTaken(), SoakNative.report(flatness), bad,
            ok         ? "passed"
                : flat ? "FAILED"
                       : "FAILED: the resources grew past their bounds");
        System.exit(ok ? 0 : 1);
    }
}
