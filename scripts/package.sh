#!/usr/bin/env bash
# Builds the Debian package build/package/tessaly_VERSION_amd64.deb (CPack,
# version from CMake's project version) and checks it with lintian; prints
# the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh package
scripts/build.sh package
rm -f build/package/tessaly_*.deb
(cd build/package && cpack -G DEB >/dev/null)
deb=$(ls build/package/tessaly_*_amd64.deb)
# Errors fail the build; warnings are shown.
lintian --fail-on error --info "$deb" >&2
echo "$deb"
