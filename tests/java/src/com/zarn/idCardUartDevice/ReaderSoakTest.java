package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.ExchangeTest.COMMAND;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import idcardtest.support.SimReader;
import idcardtest.support.TestNative;
import java.util.List;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * Readers opened, used and closed a thousand times leave no descriptor and no native memory
 * behind (run with a fixed, pre-touched Java heap and no JIT, as the exchange soak is). A
 * leaked handle would add some 100 bytes a cycle, a leaked line or wake-up descriptor one
 * descriptor.
 */
@Tag("soak")
class ReaderSoakTest {
    static final int WARM_UP = 200;
    static final int CYCLES = 1000;
    static final long MALLOC_LIMIT_BYTES = 32 << 10;

    static void cycles(int count, String path) throws Exception {
        for (int i = 0; i < count; i++) {
            try (IdCardReader reader = IdCardReader.open(path)) {
                assertArrayEquals(IdCardReaderTest.ANSWER, reader.exchange(COMMAND), "cycle " + i);
            }
        }
    }

    @Test
    void openExchangeCloseLeavesNothingBehind() throws Exception {
        try (SimReader sim = SimReader.start("answer")) {
            cycles(WARM_UP, sim.path());
            ReaderLines.openDescriptors();
            System.gc();
            List<String> fdsBefore = ReaderLines.openDescriptors();
            long mallocBefore = TestNative.mallocInUse();

            cycles(CYCLES, sim.path());

            System.gc();
            List<String> fdsAfter = ReaderLines.openDescriptors();
            long mallocAfter = TestNative.mallocInUse();
            System.out.printf("reader soak: C heap in use before %d B, after %d B (%+d B)%n",
                mallocBefore, mallocAfter, mallocAfter - mallocBefore);
            assertEquals(fdsBefore, fdsAfter);
            assertTrue(mallocAfter - mallocBefore < MALLOC_LIMIT_BYTES,
                "C heap in use grew by " + (mallocAfter - mallocBefore) + " bytes");
            assertEquals(WARM_UP + CYCLES, sim.stop().commands());
        }
    }
}
