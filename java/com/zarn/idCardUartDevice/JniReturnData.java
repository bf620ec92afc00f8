package com.zarn.idCardUartDevice;

/** Outcome of one exchange with the card reader's security module. */
public class JniReturnData {
    /** The answer frame's total length (greater than 0), or -100 when the exchange failed. */
    public int result;
    /** The whole answer frame as lowercase hex text, two characters per byte. */
    public String iDCardData;
}
