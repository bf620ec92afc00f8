package com.example.cardapp;

/** Security-module frames for the app's tests. */
final class Frames {
    private Frames() {}

    /** AA AA AA 96 69, the body's length, the body. */
    static byte[] of(int... body) {
        byte[] f = new byte[7 + body.length];
        f[0] = f[1] = f[2] = (byte) 0xAA;
        f[3] = (byte) 0x96;
        f[4] = 0x69;
        f[5] = (byte) (body.length >> 8);
        f[6] = (byte) body.length;
        for (int i = 0; i < body.length; i++) {
            f[7 + i] = (byte) body[i];
        }
        return f;
    }

    static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) {
            s.append(String.format("%02x", x & 0xFF));
        }
        return s.toString();
    }
}
