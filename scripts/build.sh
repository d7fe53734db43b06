#!/usr/bin/env bash
# Configures and builds one preset (default: "default"). ccache is used when present.
set -euo pipefail
cd "$(dirname "$0")/.."
PRESET="${1:-default}"
shift || true
# Objects are shared between checkouts of the tree (worktrees) by relative paths.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
export CCACHE_NOHASHDIR=1
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" "$@"
