#!/usr/bin/env bash
# Installs a build into a fresh prefix, as `cmake --install` does for a user, and checks that
# the library, the public headers, the tool, the sample decoder and the Java declarations are
# there, that the installed tool runs from PATH as the documents' examples assume, and that it
# runs the installed sample decoder as docs/tool.md shows.
#
#   install_test.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1
build=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/idcard-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
ok=1
want() { # description, glob...
    local what=$1 glob found
    shift
    for glob in "$@"; do
        found=$(compgen -G "$prefix/$glob" || true)
        if [ -n "$found" ]; then
            echo "installed: $what (${found#"$prefix"/})"
            return
        fi
    done
    echo "FAIL: $what is not installed ($*)"
    ok=0
}
want "the library" "lib*/libIdentityCardUart.so" "lib*/*/libIdentityCardUart.so"
want "the public header" "include/idcarduart.h"
want "the tool" "bin/idcard"
want "the sample decoder" "share/IdentityCardUart/libsample_decoder.so"
for java in com/zarn/idCardUartDevice/publicSecurityIDCardLib.java \
    com/zarn/idCardUartDevice/JniReturnData.java com/serial/zruart/DataProvider.java; do
    want "the Java declaration $(basename "$java")" "share/IdentityCardUart/java/$java"
done

# The installed tool, found on PATH. In a cross build it is a program for another processor:
# IDCARD_EMULATOR holds the command (words) that runs it.
read -r -a run <<<"${IDCARD_EMULATOR:-}"
tool=$(PATH=$prefix/bin:$PATH command -v idcard || true)
if [ "$tool" = "$prefix/bin/idcard" ] && out=$("${run[@]}" "$tool" crc 313233343536373839) &&
    [ "$out" = 31c3 ]; then
    echo "idcard on PATH: idcard crc 313233343536373839 -> $out"
    "${run[@]}" "$tool" --version
    decoder=$prefix/share/IdentityCardUart/libsample_decoder.so
    if out=$("${run[@]}" "$tool" unpack "$decoder" 68656c6c6f) && [[ $out == *"unpacked by the"* ]]
    then
        echo "idcard unpack with the installed sample decoder: done"
    else
        echo "FAIL: idcard unpack $decoder 68656c6c6f said: $out"
        ok=0
    fi
else
    echo "FAIL: the installed idcard did not run from PATH (found '$tool', got '${out:-}')"
    ok=0
fi
[ "$ok" -eq 1 ]
