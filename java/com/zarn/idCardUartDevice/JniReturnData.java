package com.zarn.idCardUartDevice;

/**
 * Outcome of one {@link publicSecurityIDCardLib#idSamDataExchange} call. Neither field is
 * touched when the call returns {@link publicSecurityIDCardLib#CANNOT_OPEN}.
 */
public class JniReturnData {
    /**
     * The answer frame's total length (greater than 0), or {@link
     * publicSecurityIDCardLib#EXCHANGE_FAILED}.
     */
    public int result;

    /**
     * The whole answer frame as lowercase hex text, two characters per byte, after a call that
     * received one; after a failed exchange it keeps what it held before (null at first).
     */
    public String iDCardData;
}
