package com.zarn.idCardUartDevice;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import idcardtest.support.LogCapture;
import idcardtest.support.SimReader;
import idcardtest.support.TestNative;
import java.util.List;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * The look for other holders of a line that a failed exchange's log line carries is cut at its
 * budget, however many descriptors the machine's processes hold. (Its own test entry, run
 * alone: while it fills /proc, every other look would be cut too.)
 */
class HolderLookBudgetTest {
    @BeforeEach
    void capture() {
        LogCapture.start();
    }

    /**
     * With many descriptors in /proc the look for other holders stops at its budget, says so,
     * and keeps a failed call prompt. (A reader that fails the exchange at once keeps the many
     * descriptors, which every other look on the machine sees too, for a moment only.)
     */
    @Test
    void failedExchangeLookStopsAtItsBudget() {
        try (SimReader reader = SimReader.start("oversize")) {
            long hoard = TestNative.holdDescriptors(300_000);
            assertNotEquals(0, hoard, "no children holding many descriptors");
            long took;
            try {
                JniReturnData ret = new JniReturnData();
                long start = System.nanoTime();
                assertEquals(-100,
                    publicSecurityIDCardLib.idSamDataExchange(
                        ret, reader.path(), FailureLogTest.COMMAND));
                took = (System.nanoTime() - start) / 1_000_000;
            } finally {
                TestNative.endHoard(hoard);
            }
            assertEquals(List.of(FailureLogTest.warn("exchange on " + reader.path()
                             + ": answer refused: it announces 3507 bytes, more than 2500"
                             + LogCapture.LOOK_CUT)),
                LogCapture.take());
            // 50 ms of the look's own time, 500 ms in all at most, and room for a loaded machine
            assertTrue(took < 1_000, "the call took " + took + " ms");
        }
    }
}
