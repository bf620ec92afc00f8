#!/usr/bin/env bash
# CI's short soak, one of its programs: PROGRAM... [OPTION...] with the run's length and seed
# from IDCARD_SOAK_SECONDS (75 by default) and IDCARD_SOAK_SEED (a new one each run).
set -euo pipefail
args=(--seconds "${IDCARD_SOAK_SECONDS:-75}")
[ -z "${IDCARD_SOAK_SEED:-}" ] || args+=(--seed "$IDCARD_SOAK_SEED")
exec "$@" "${args[@]}"
