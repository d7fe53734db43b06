#!/usr/bin/env bash
# Configures and builds one preset (default: "default"). ccache is used when present.
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET="${1:-default}"
shift || true
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" "$@"
