#!/usr/bin/env bash
# Runs a command with a small tmpfs of its own mounted on DIR, in a private mount namespace, so
# that a test can fill a file system without filling the machine's:
#   with_small_tmpfs.sh DIR SIZE -- COMMAND...
# Mounting takes root (CI runs as root): without it the case is skipped (status 77), and says so.
set -euo pipefail
dir=$1 size=$2
shift 2
[ "${1:-}" != -- ] || shift
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: filling a file system takes a small tmpfs, which only root may mount" \
        "(this runs as $(id -un))"
    exit 77
fi
mkdir -p "$dir"
# shellcheck disable=SC2016 # $1, $2 and $@ are the inner shell's
exec unshare --mount --propagation private \
    bash -c 'mount -t tmpfs -o "size=$1" tmpfs "$2" && shift 2 && exec "$@"' bash "$size" "$dir" "$@"
