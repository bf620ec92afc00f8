package com.example.cardapp;

import com.zarn.idCardUartDevice.testing.Answer;

/** Security-module frames for the app's tests. */
final class Frames {
    private Frames() {}

    /** AA AA AA 96 69, the body's length, the body: the kit builds the frame. */
    static byte[] of(int... body) {
        return Answer.withBody(body).bytes();
    }

    static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) {
            s.append(String.format("%02x", x & 0xFF));
        }
        return s.toString();
    }
}
