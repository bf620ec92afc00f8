package com.zarn.idCardUartDevice;

import static com.zarn.idCardUartDevice.ExchangeTest.COMMAND;
import static com.zarn.idCardUartDevice.ExchangeTest.EARLIER_TEXT;
import static com.zarn.idCardUartDevice.ExchangeTest.assertUntouched;
import static com.zarn.idCardUartDevice.ExchangeTest.earlier;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;

import idcardtest.support.LogCapture;
import idcardtest.support.SimReader;
import java.nio.file.Paths;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * Null arguments give their entry's failure result; no Java exception is raised and none is
 * left pending (a pending one would be thrown here when the native method returns).
 */
@Tag("exchange")
class NullArgumentsTest {
    static final String PATTERN_DECODER =
        Paths.get(System.getProperty("idcard.fixtures"), "libdecoder_pattern.so").toString();

    @BeforeEach
    void captureLog() {
        LogCapture.start();
    }

    @Test
    void nullDevicePathCannotBeOpened() {
        JniReturnData ret = earlier();
        int returned =
            assertDoesNotThrow(() -> publicSecurityIDCardLib.idSamDataExchange(ret, null, COMMAND));
        assertEquals(-1001, returned);
        assertUntouched(ret);
    }

    @Test
    void nullCommandFailsAndSendsNothing() {
        try (SimReader reader = SimReader.start("echo")) {
            JniReturnData ret = earlier();
            int returned = assertDoesNotThrow(
                () -> publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), null));
            assertEquals(-100, returned);
            assertEquals(-100, ret.result);
            assertSame(EARLIER_TEXT, ret.iDCardData);
            assertEquals(0, reader.stop().bytesReceived());
        }
    }

    @Test
    void nullResultObjectFailsAndSendsNothing() {
        try (SimReader reader = SimReader.start("echo")) {
            int returned = assertDoesNotThrow(
                () -> publicSecurityIDCardLib.idSamDataExchange(null, reader.path(), COMMAND));
            assertEquals(-100, returned);
            assertEquals(0, reader.stop().bytesReceived());
        }
    }

    @Test
    void everythingNullFails() {
        int returned =
            assertDoesNotThrow(() -> publicSecurityIDCardLib.idSamDataExchange(null, null, null));
        assertEquals(-100, returned);
    }

    @Test
    void nullPackedArrayGivesNullAndLoadsNothing() {
        byte[] out =
            assertDoesNotThrow(() -> publicSecurityIDCardLib.ZarnIdUnpack(null, PATTERN_DECODER));
        assertNull(out);
        assertEquals(0, LogCapture.take().size(), "log lines");
    }

    @Test
    void nullLibraryPathGivesNullAndLogsNothing() {
        byte[] out =
            assertDoesNotThrow(() -> publicSecurityIDCardLib.ZarnIdUnpack(new byte[1025], null));
        assertNull(out);
        assertEquals(0, LogCapture.take().size(), "log lines");
    }

    @Test
    void bothNullGivesNull() {
        assertNull(assertDoesNotThrow(() -> publicSecurityIDCardLib.ZarnIdUnpack(null, null)));
        assertEquals(0, LogCapture.take().size(), "log lines");
    }

    @Test
    void goodCallsStillWorkAfterNullOnes() {
        publicSecurityIDCardLib.idSamDataExchange(null, null, null);
        publicSecurityIDCardLib.ZarnIdUnpack(null, null);
        try (SimReader reader = SimReader.start("answer")) {
            JniReturnData ret = earlier();
            assertEquals(
                10, publicSecurityIDCardLib.idSamDataExchange(ret, reader.path(), COMMAND));
        }
        byte[] out = publicSecurityIDCardLib.ZarnIdUnpack(new byte[1025], PATTERN_DECODER);
        assertEquals(40000, out.length);
    }
}
