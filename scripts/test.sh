#!/usr/bin/env bash
# Installs dependencies, builds with warnings as errors, then runs every test
# inside a private network namespace (loopback only), so that nothing a test
# sends can leave this machine. Extra arguments go to ctest (e.g. -R Lan).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
PRESET="${TESSALY_TEST_PRESET:-ci}"
scripts/build.sh "$PRESET"
BUILD_DIR="build/$PRESET"
JOBS="${TESSALY_TEST_JOBS:-$(nproc)}"
# Quoted, so that a pattern such as -R 'A|B' reaches ctest as it was typed.
ARGS=$(printf '%q ' "$@")

INNER=$(cat <<INNER_EOF
set -euo pipefail
ip link set lo up
cd "$BUILD_DIR"
exec ctest --output-on-failure -j "$JOBS" --timeout 300 $ARGS
INNER_EOF
)

if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- bash -c "$INNER"
else
  # Without root, a user namespace gives the private network namespace.
  exec unshare --net --map-root-user -- bash -c "$INNER"
fi
