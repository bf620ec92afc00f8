package com.zarn.idCardUartDevice;

import static org.junit.jupiter.api.Assertions.assertEquals;

import idcardtest.support.Frames;
import idcardtest.support.SimReader;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * Java threads calling the exchange at the same time. Calls on one line must run one after the
 * other, calls on different lines may run side by side; each thread must get the answer to its
 * own command (the reader echoes every command back).
 */
@Tag("exchange")
class ConcurrentExchangeTest {
    static final int THREADS = 8;
    static final int CALLS_PER_THREAD = 25;

    /** A command unique to its thread and call, of a length that differs between threads. */
    static byte[] command(int thread, int call) {
        return Frames.samFrame(3 + 5 * thread, i -> i == 0 ? thread : i == 1 ? call : 0x30 + i);
    }

    /** Runs the threads, thread t on readers[t % readers.length], all released at once. */
    static void exchangeFromAllThreads(SimReader[] readers) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(THREADS);
        CountDownLatch go = new CountDownLatch(1);
        try {
            List<Future<String>> results = new ArrayList<>();
            for (int t = 0; t < THREADS; t++) {
                final int thread = t;
                final String path = readers[t % readers.length].path();
                results.add(pool.submit(() -> {
                    go.await();
                    for (int call = 0; call < CALLS_PER_THREAD; call++) {
                        byte[] cmd = command(thread, call);
                        JniReturnData ret = new JniReturnData();
                        int returned = publicSecurityIDCardLib.idSamDataExchange(ret, path, cmd);
                        String where = "thread " + thread + " call " + call;
                        assertEquals(cmd.length, returned, where);
                        assertEquals(cmd.length, ret.result, where);
                        assertEquals(Frames.hex(cmd), ret.iDCardData, where);
                    }
                    return "thread " + thread + " done";
                }));
            }
            go.countDown();
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
            for (Future<String> result : results) {
                result.get(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
            }
        } finally {
            pool.shutdownNow();
            pool.awaitTermination(30, TimeUnit.SECONDS);
        }
        long expectedBytes = 0;
        for (int t = 0; t < THREADS; t++) {
            expectedBytes += (long) CALLS_PER_THREAD * command(t, 0).length;
        }
        long commands = 0;
        long bytes = 0;
        for (SimReader reader : readers) {
            SimReader.Summary seen = reader.stop();
            commands += seen.commands();
            bytes += seen.bytesReceived();
        }
        assertEquals((long) THREADS * CALLS_PER_THREAD, commands, "commands the readers saw");
        assertEquals(expectedBytes, bytes, "bytes the readers saw");
    }

    @Test
    void threadsSharingOneReaderEachGetTheirOwnAnswer() throws Exception {
        try (SimReader reader = SimReader.start("echo")) {
            exchangeFromAllThreads(new SimReader[] {reader});
        }
    }

    @Test
    void threadsOnReadersOfTheirOwnEachGetTheirOwnAnswer() throws Exception {
        SimReader[] readers = new SimReader[THREADS];
        try {
            for (int t = 0; t < THREADS; t++) readers[t] = SimReader.start("echo");
            exchangeFromAllThreads(readers);
        } finally {
            for (SimReader reader : readers) {
                if (reader != null) {
                    reader.close();
                }
            }
        }
    }
}
