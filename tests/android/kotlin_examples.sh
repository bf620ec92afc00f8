#!/usr/bin/env bash
# Compiles the Kotlin examples of README.md and docs/*.md as they are written, each a file of
# its own, in one call of Debian's kotlinc, against the AAR's classes.jar and a stand-in for the
# Android classes they use (tests/android/android_stand_in/). An example is a ```kotlin block;
# a block that begins with a Gradle build file's block (android {, dependencies {, plugins {)
# is a build file's, not an app's, and is left out.
#
#   bash tests/android/kotlin_examples.sh [AAR]
#
# AAR: by default the one tools/android.sh packed.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/deps.sh
idcard_ensure_packages "${IDCARD_KOTLIN_PACKAGES[@]}"

aar=${1:-$(ls build/android/IdentityCardUart-*.aar 2>/dev/null | head -1)}
[ -f "$aar" ] || { echo "no AAR (${aar:-build/android/IdentityCardUart-*.aar}): run tools/android.sh" >&2; exit 1; }
aar=$(readlink -f "$aar")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && jar --extract --file "$aar" classes.jar)
mkdir "$work/stand-in" "$work/examples"
javac --release 8 -Xlint:-options -d "$work/stand-in" $(find tests/android/android_stand_in -name '*.java')

# Each example to examples/N.kt; the map's line "N.kt DOCUMENT LINE" says where it begins.
for doc in README.md docs/*.md; do
    touch "$work/map"
    awk -v out="$work/examples" -v doc="$doc" -v map="$work/map" -v n="$(wc -l <"$work/map")" '
        /^```kotlin[[:space:]]*$/ { inside = 1; first = 1; next }
        inside && /^```/ { inside = 0; next }
        inside && first {
            first = 0
            if ($0 ~ /^(android|dependencies|plugins) *\{/) { inside = 0; next }
            file = out "/" ++n ".kt"
            print n ".kt " doc " " FNR >> map
        }
        inside { print > file }
    ' "$doc"
done
[ -s "$work/map" ] || { echo "no Kotlin examples found in README.md and docs/*.md" >&2; exit 1; }
examples=()
while read -r file _; do examples+=("$work/examples/$file"); done <"$work/map"

# Messages name the document's own lines. (kotlinc 1.3 on a newer JDK warns about its own JVM
# options; that is no message about an example.)
status=0
kotlinc -cp "$work/classes.jar:$work/stand-in" -d "$work/classes" "${examples[@]}" \
    >"$work/kotlinc.log" 2>&1 || status=$?
{ grep -v 'Options -Xverify:none and -noverify were deprecated' "$work/kotlinc.log" || true; } |
    awk -v dir="$work/examples/" -v map="$work/map" '
        BEGIN { while ((getline line < map) > 0) { split(line, f, " "); doc[f[1]] = f[2]; at[f[1]] = f[3] } }
        index($0, dir) == 1 && match($0, /^[^:]*:[0-9]+:/) {
            split(substr($0, length(dir) + 1, RLENGTH - length(dir)), p, ":")
            $0 = doc[p[1]] ":" (at[p[1]] + p[2] - 1) ":" substr($0, RLENGTH + 1)
        }
        { print }
    ' >"$work/messages"
if [ $status -ne 0 ] || [ -s "$work/messages" ]; then
    cat "$work/messages" >&2
    echo "kotlin examples: FAILED to compile as written" >&2
    exit 1
fi
echo "kotlin examples: ${#examples[@]} compiled as written, beginning at:"
sed 's/^[^ ]* \([^ ]*\) \(.*\)/  \1:\2/' "$work/map"
