package com.example.cardapp;

import com.zarn.idCardUartDevice.testing.SimulatedReader;

/** Starts the kit and prints why it could not load, for a platform the jar is not for. */
public final class PlatformProbe {
    private PlatformProbe() {}

    public static void main(String[] args) {
        try (SimulatedReader sim = SimulatedReader.start()) {
            System.out.println("started on " + sim.devicePath());
        } catch (UnsatisfiedLinkError e) {
            System.out.println(e.getMessage());
        }
    }
}
