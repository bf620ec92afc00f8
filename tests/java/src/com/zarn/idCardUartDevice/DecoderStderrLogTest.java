package com.zarn.idCardUartDevice;

import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import idcardtest.support.TestNative;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;

/**
 * Where the decoder's log lines end up on a Linux host without a log capture: Debian's liblog
 * writes them to standard error ("tag priority-letter date time pid tid message") once DEBUG
 * lines are let through; by default its host build drops everything below INFO.
 */
@Tag("decoder")
class DecoderStderrLogTest {
    @Test
    void hostLiblogWritesTheLineToStandardError() {
        TestNative.useStderrLogger();
        String missing = "/nonexistent/decoder.so";
        String written = TestNative.stderrDuring(
            () -> assertNull(publicSecurityIDCardLib.ZarnIdUnpack(new byte[1025], missing)));
        String reason = TestNative.strerror(2);
        Pattern line =
            Pattern.compile("(?m)^clog D \\d\\d-\\d\\d [\\d:]+ +\\d+ +\\d+ Open file fail:"
                + Pattern.quote(reason) + "$");
        assertTrue(line.matcher(written).find(), "standard error held: " + written);
    }
}
