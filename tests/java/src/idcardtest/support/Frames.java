package idcardtest.support;

import com.zarn.idCardUartDevice.testing.Answer;
import java.util.HexFormat;
import java.util.function.IntUnaryOperator;

/** Security-module frames and their hex text. */
public final class Frames {
    private Frames() {}

    public static byte[] bytes(int... values) {
        byte[] out = new byte[values.length];
        for (int i = 0; i < values.length; i++) out[i] = (byte) values[i];
        return out;
    }

    /** AA AA AA 96 69, the body's length (big-endian), the body: as the test kit builds it. */
    public static byte[] samFrame(byte[] body) {
        return Answer.withBody(body).bytes();
    }

    /** A frame whose body byte i is bodyByte(i). */
    public static byte[] samFrame(int bodyLength, IntUnaryOperator bodyByte) {
        byte[] body = new byte[bodyLength];
        for (int i = 0; i < bodyLength; i++) body[i] = (byte) bodyByte.applyAsInt(i);
        return samFrame(body);
    }

    /** Two lowercase characters per byte, as the library renders answers. */
    public static String hex(byte[] data) {
        return HexFormat.of().formatHex(data);
    }
}
