#!/usr/bin/env bash
# The long load run: CONNS connections at once through the agent for SECONDS
# (default 1000 for 60 s), inside a private network namespace like the tests.
#   scripts/load.sh [CONNS] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
CONNS="${1:-1000}"
SECONDS_="${2:-60}"
scripts/build.sh "${TESSALY_TEST_PRESET:-ci}" >/dev/null
BIN="$(pwd)/build/${TESSALY_TEST_PRESET:-ci}/tests/tessaly_load_tests"
INNER="ip link set lo up; TESSALY_LOAD_CONNS=$CONNS TESSALY_LOAD_SECONDS=$SECONDS_ exec '$BIN'"
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- bash -c "$INNER"
else
  exec unshare --net --map-root-user -- bash -c "$INNER"
fi
