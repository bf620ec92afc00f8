package com.zarn.idCardUartDevice.testing;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.util.HashSet;
import java.util.Set;
import org.junit.jupiter.api.Test;

/**
 * The kinds of answer the kit's classes hand the bridge, held to the bridge's own table by name:
 * each kind's number is the bridge's number for the kind of that name, and the bridge knows no
 * kind the classes lack.
 */
class AnswerKindsTest {
    @Test
    void eachKindIsTheBridgesKindOfItsName() {
        Set<Integer> codes = new HashSet<>();
        int highest = -1;
        for (Answer.Kind k : Answer.Kind.values()) {
            assertEquals(k.name(), SimulatedReader.kindName(k.code), "code " + k.code);
            codes.add(k.code);
            highest = Math.max(highest, k.code);
        }
        assertEquals(Answer.Kind.values().length, codes.size(), "two kinds share a number");
        for (int code = -1; code <= highest + 8; code++) {
            if (!codes.contains(code)) {
                assertNull(SimulatedReader.kindName(code), "the bridge's kind " + code);
            }
        }
    }
}
