package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.ExchangeTest.COMMAND;
import static com.zarn.idCardUartDevice.ExchangeTest.EARLIER_TEXT;
import static com.zarn.idCardUartDevice.ExchangeTest.earlier;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import idcardtest.support.SimReader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** A reader that never answers: the exchange gives up after its 5-second limit. */
@Tag("slow")
class SilentReaderTest {
    @TempDir Path dir;

    @Test
    void silentReaderFailsAfterFiveSecondsAndTheNextCallSucceeds() throws Exception {
        // One device path for both calls; it is switched from the silent reader to an answering
        // one.
        Path device = dir.resolve("reader");
        try (SimReader silent = SimReader.start("silent");
             SimReader answering = SimReader.start("answer")) {
            Files.createSymbolicLink(device, Paths.get(silent.path()));
            JniReturnData ret = earlier();
            long start = System.nanoTime();
            int returned =
                publicSecurityIDCardLib.idSamDataExchange(ret, device.toString(), COMMAND);
            double seconds = (System.nanoTime() - start) / 1e9;
            assertEquals(-100, returned);
            assertEquals(-100, ret.result);
            assertSame(EARLIER_TEXT, ret.iDCardData);
            assertTrue(seconds >= 4.9 && seconds < 8.0, "gave up after " + seconds + " s, not 5 s");
            assertEquals(1, silent.stop().commands(), "the silent reader got the command");

            Files.delete(device);
            Files.createSymbolicLink(device, Paths.get(answering.path()));
            assertEquals(
                10, publicSecurityIDCardLib.idSamDataExchange(ret, device.toString(), COMMAND));
            assertEquals(10, ret.result);
            assertEquals("aaaaaa9669000390009f", ret.iDCardData);
        }
    }
}
