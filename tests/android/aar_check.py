#!/usr/bin/env python3
"""Checks the AAR's layout, as an app's build reads it, and unpacks its native libraries.

    aar_check.py AAR JAVA_DIR OUT_DIR API ABI...

AndroidManifest.xml names the package com.zarn.idCardUartDevice and minSdkVersion API;
classes.jar holds every class of JAVA_DIR's sources as Java 8 class files (major version 52);
proguard.txt keeps JniReturnData's fields, ExchangeException's constructor and the native
methods; R.txt is empty; jni/<abi>/libIdentityCardUart.so is there for each ABI (unpacked
to OUT_DIR/<abi>/); and nothing of the desktop test kit is in it (its classes in package
com.zarn.idCardUartDevice.testing, its libIdentityCardUartSim.so).
"""
import io
import os
import re
import sys
import zipfile


def main():
    aar, java_dir, out, api, abis = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
    findings = []
    with zipfile.ZipFile(aar) as archive:
        names = set(archive.namelist())
        for need in ["AndroidManifest.xml", "classes.jar", "proguard.txt", "R.txt"] + [
                f"jni/{abi}/libIdentityCardUart.so" for abi in abis]:
            if need not in names:
                findings.append(f"{need} is missing")
        if findings:
            print("\n".join(findings))
            return 1
        manifest = archive.read("AndroidManifest.xml").decode()
        if not re.search(r'<manifest[^>]*\bpackage="com\.zarn\.idCardUartDevice"', manifest):
            findings.append("the manifest does not name package com.zarn.idCardUartDevice")
        if not re.search(rf'<uses-sdk[^>]*\bandroid:minSdkVersion="{api}"', manifest):
            findings.append(f"the manifest does not say minSdkVersion {api}")
        if archive.read("R.txt"):
            findings.append("R.txt is not empty")
        rules = archive.read("proguard.txt").decode()
        for rule in [r"-keep class com\.zarn\.idCardUartDevice\.JniReturnData \{[^}]*\bint result;"
                     r"[^}]*java\.lang\.String iDCardData;",
                     r"-keep class com\.zarn\.idCardUartDevice\.ExchangeException \{\s*"
                     r"<init>\(int, java\.lang\.String, byte\[\]\);",
                     r"-keepclasseswithmembernames[^{]*\{\s*native <methods>;"]:
            if not re.search(rule, rules):
                findings.append(f"proguard.txt lacks the rule {rule}")
        for name in names:
            if name.endswith("libIdentityCardUartSim.so"):
                findings.append(f"{name}: the test kit's library is in the AAR")
        with zipfile.ZipFile(io.BytesIO(archive.read("classes.jar"))) as classes:
            have = {n for n in classes.namelist() if n.endswith(".class")}
            for name in sorted(have):
                if name.startswith("com/zarn/idCardUartDevice/testing/"):
                    findings.append(f"{name}: a class of the test kit is in the AAR")
            for name in have:
                major = int.from_bytes(classes.read(name)[6:8], "big")
                if major != 52:
                    findings.append(f"{name} is class file version {major}, not Java 8 (52)")
        for root, _, files in os.walk(java_dir):
            for file in files:
                if file.endswith(".java"):
                    text = open(os.path.join(root, file), encoding="utf-8").read()
                    package = re.search(r"^\s*package\s+([\w.]+)\s*;", text, re.M)
                    folder = package.group(1).replace(".", "/") + "/" if package else ""
                    cls = folder + file[:-len(".java")] + ".class"
                    if cls not in have:
                        findings.append(f"classes.jar lacks {cls}")
        for abi in abis:
            os.makedirs(os.path.join(out, abi), exist_ok=True)
            with open(os.path.join(out, abi, "libIdentityCardUart.so"), "wb") as lib:
                lib.write(archive.read(f"jni/{abi}/libIdentityCardUart.so"))
    for finding in findings:
        print(finding)
    print(f"{os.path.basename(aar)}: {len(names)} entries, {len(have)} classes")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
