package com.example.cardapp;

import com.zarn.idCardUartDevice.testing.SimulatedReader;

/**
 * Starts the kit and prints whether it says it runs here and why it could not start: on a
 * platform the jar is not for, or from a folder mounted noexec.
 */
public final class PlatformProbe {
    private PlatformProbe() {}

    public static void main(String[] args) {
        System.out.println("supported: " + SimulatedReader.isSupported());
        try (SimulatedReader sim = SimulatedReader.start()) {
            System.out.println("started on " + sim.devicePath());
        } catch (UnsupportedOperationException | UnsatisfiedLinkError e) {
            System.out.println(e.getMessage());
        }
    }
}
