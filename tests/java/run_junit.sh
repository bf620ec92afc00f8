#!/usr/bin/env bash
# Runs JUnit tests in a JVM with -Xcheck:jni and fails when the JVM reports any JNI problem,
# even if every test passed: the checker only prints its findings, it does not fail a call.
#
# usage: run_junit.sh --java JAVA --launcher JAR --classes DIR --library-path PATH --log FILE
#                     [--expect-jni-warning] [--jvm OPTION]... -- LAUNCHER-OPTION...
# --library-path '' runs the JVM without java.library.path (an app's tests on the testing jar);
# --classes is then a class path.
#
# IDCARD_JVM_OPTIONS (words) adds JVM options after the --jvm ones. IDCARD_JUNIT_SELECT (words)
# takes the place of the launcher's --select-... options: one method of an entry's class, e.g.
#   IDCARD_JUNIT_SELECT='--select-method com.zarn.idCardUartDevice.ExchangeTest#wholeExchangeFillsResultAndAnswerText' \
#       ctest --test-dir build -R '^java_exchange$' -V
# The whole JVM output goes to the terminal and to FILE. With --expect-jni-warning the check is
# turned round (used once, to prove that a JNI warning is noticed).
set -uo pipefail

java=java
launcher=
classes=
library_path=
log=
expect_warning=0
jvm_options=()
while [ $# -gt 0 ]; do
    case "$1" in
        --java) java=$2; shift 2 ;;
        --launcher) launcher=$2; shift 2 ;;
        --classes) classes=$2; shift 2 ;;
        --library-path) library_path=$2; shift 2 ;;
        --log) log=$2; shift 2 ;;
        --expect-jni-warning) expect_warning=1; shift ;;
        --jvm) jvm_options+=("$2"); shift 2 ;;
        --) shift; break ;;
        *) echo "run_junit.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
for need in launcher classes log; do
    [ -n "${!need}" ] || { echo "run_junit.sh: --${need//_/-} is required" >&2; exit 2; }
done

# Further JVM options, as words (the emulated machines of tests/uart run the JVM interpreted).
if [ -n "${IDCARD_JVM_OPTIONS:-}" ]; then
    read -r -a more <<<"$IDCARD_JVM_OPTIONS"
    jvm_options+=("${more[@]}")
fi

# Set by with_pty_as_ttyS0.sh: the pseudo-terminal now mounted over /dev/ttyS0.
if [ -n "${IDCARD_TTYS0_SLAVE:-}" ]; then
    jvm_options+=("-Didcard.ttyS0.slave=$IDCARD_TTYS0_SLAVE")
fi

if [ -n "${IDCARD_JUNIT_SELECT:-}" ]; then
    launcher_options=()
    while [ $# -gt 0 ]; do
        case "$1" in
            --select-*) shift 2 ;;
            *) launcher_options+=("$1"); shift ;;
        esac
    done
    read -r -a select <<<"$IDCARD_JUNIT_SELECT"
    set -- "${launcher_options[@]}" "${select[@]}"
fi

mkdir -p "$(dirname "$log")"
[ -z "$library_path" ] || jvm_options=("-Djava.library.path=$library_path" "${jvm_options[@]}")
"$java" -Xcheck:jni "${jvm_options[@]}" \
    -cp "$classes:$launcher" org.junit.platform.console.ConsoleLauncher \
    --disable-banner --disable-ansi-colors --details=tree --include-engine=junit-jupiter \
    --fail-if-no-tests "$@" 2>&1 |
    tee "$log"
status=${PIPESTATUS[0]}

# shellcheck source=tests/java/jni_check.sh
source "$(dirname "${BASH_SOURCE[0]}")/jni_check.sh"
warnings=$(grep -E "$IDCARD_JNI_WARNINGS" "$log")

if [ "$expect_warning" = 1 ]; then
    if [ -z "$warnings" ]; then
        echo "run_junit.sh: expected a JNI warning from -Xcheck:jni, found none" >&2
        exit 1
    fi
    echo "run_junit.sh: JNI warning noticed as expected:"
    echo "$warnings"
    exit "$status"
fi
if [ -n "$warnings" ]; then
    echo "run_junit.sh: the JVM reported JNI problems:" >&2
    echo "$warnings" >&2
    exit 1
fi
exit "$status"
