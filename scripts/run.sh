#!/usr/bin/env bash
# Installs dependencies, builds and starts the assistant. Arguments go to tessaly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default
exec build/default/src/tessaly "$@"
