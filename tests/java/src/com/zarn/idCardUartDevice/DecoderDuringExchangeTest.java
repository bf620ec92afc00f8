package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.ExchangeTest.COMMAND;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import idcardtest.support.SimReader;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * The decoder entry shares no state with the port, so a decoder call never waits for an
 * exchange that another thread has running, not even one that waits out its 5-second limit.
 */
@Tag("slow")
class DecoderDuringExchangeTest {
    static final String PATTERN_DECODER =
        Paths.get(System.getProperty("idcard.fixtures"), "libdecoder_pattern.so").toString();
    static final int CALLS = 20;
    static final long CALL_LIMIT_MS = 500;

    static byte[] unpack() {
        return publicSecurityIDCardLib.ZarnIdUnpack(new byte[1025], PATTERN_DECODER);
    }

    @Test
    void decoderCallsReturnAtOnceWhileAnExchangeWaitsOnASilentReader() throws Exception {
        assertEquals(40000, unpack().length); // the decoder loaded once before timing
        ExecutorService worker = Executors.newSingleThreadExecutor();
        try (SimReader silent = SimReader.start("silent")) {
            long start = System.nanoTime();
            Future<Integer> exchange =
                worker.submit(()
                                  -> publicSecurityIDCardLib.idSamDataExchange(
                                      new JniReturnData(), silent.path(), COMMAND));
            // The command is out within milliseconds; the exchange then waits for the answer.
            Thread.sleep(300);

            long[] micros = new long[CALLS];
            for (int i = 0; i < CALLS; i++) {
                long t0 = System.nanoTime();
                byte[] out = unpack();
                micros[i] = (System.nanoTime() - t0) / 1000;
                assertEquals(40000, out == null ? 0 : out.length, "call " + i);
                Thread.sleep(100);
            }
            boolean overlapped = !exchange.isDone();

            Arrays.sort(micros);
            System.out.printf("decoder calls during a waiting exchange: median %d us, max %d us%n",
                micros[CALLS / 2], micros[CALLS - 1]);
            assertTrue(micros[CALLS - 1] < CALL_LIMIT_MS * 1000,
                "slowest decoder call took " + micros[CALLS - 1] + " us");
            assertTrue(overlapped, "the exchange was still waiting after the calls");

            assertEquals(-100, exchange.get(10, TimeUnit.SECONDS));
            double seconds = (System.nanoTime() - start) / 1e9;
            assertTrue(seconds >= 4.9, "the exchange gave up after " + seconds + " s, not 5 s");
            assertEquals(1, silent.stop().commands(), "the silent reader got the command");
        } finally {
            worker.shutdownNow();
        }
    }
}
