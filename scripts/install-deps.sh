#!/usr/bin/env bash
# Installs everything Tessaly needs to build, run and test on Debian 12;
# with the argument "package" also what making and checking the Debian
# package needs. Idempotent: packages already present are left alone by apt.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # core libraries
  nlohmann-json3-dev libcurl4-gnutls-dev zlib1g-dev libbrotli-dev libc-ares-dev libgnutls28-dev
  # tests and benchmarks (zbar reads printed QR codes back)
  googletest libgtest-dev libgmock-dev libbenchmark-dev libzbar-dev
  # desktop shell
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth dbus-x11 xdg-utils libx11-dev libxtst-dev
  # box passwords kept between runs (Secret Service); tests run the keyring in their own D-Bus session
  libsecret-1-dev gnome-keyring dbus
  # printing
  cups cups-client cups-bsd cups-ppdc libcups2-dev cups-filters libcupsimage2-dev
  libqrencode-dev libfreetype-dev libfontconfig-dev fontconfig fonts-wqy-microhei
  libpng-dev libjpeg-dev libgif-dev libtiff-dev
  # host tools the product runs
  p7zip-full pkexec procps iproute2 util-linux
  # test peers
  libcpp-httplib-dev socat stunnel4 nftables
  # icon rendering; checks of the menu entry, metainfo and elevation policy
  librsvg2-bin desktop-file-utils appstream libxml2-utils polkitd
  # the P2P interop peer, built offline from Debian's Go packages
  golang-go golang-github-hashicorp-yamux-dev golang-github-vmihailenco-msgpack.v5-dev
  golang-github-lucas-clemente-quic-go-dev
  # the QUIC transport: ngtcp2 with its BoringSSL crypto backend, whose source
  # comes from ngtcp2's Debian source package (apt-get source needs dpkg-dev)
  libngtcp2-dev android-libboringssl-dev dpkg-dev
  # GUI tests of the front end: WebKitGTK's WebDriver, driven from Selenium
  webkit2gtk-driver python3-selenium
  # fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the sanitizers' runtime, the symbolizer
  clang-14 libclang-rt-14-dev llvm-14
)
if [ "${1:-}" = "package" ]; then
  # CPack's library dependencies (dpkg-shlibdeps, file), the package check,
  # and the fresh root file system of the install test
  PACKAGES+=(dpkg-dev file lintian debootstrap)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# ngtcp2's BoringSSL crypto backend is not in any binary package: take it
# from the source package of the installed libngtcp2-dev, once, into
# build/third_party (where CMake looks for it).
fetch_ngtcp2_source() {
  local version dest tree
  version=$(dpkg-query -W -f='${Version}' libngtcp2-dev)
  dest="$(cd "$(dirname "$0")/.." && pwd)/build/third_party"
  tree="$dest/ngtcp2-src"
  if [ -f "$tree/.version" ] && [ "$(cat "$tree/.version")" = "$version" ] &&
    [ -f "$tree/crypto/boringssl/boringssl.c" ]; then
    return 0
  fi
  if ! grep -rqsE '^(Types:.*deb-src|deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "install-deps: adding deb-src entries for the configured Debian suites"
    local f list=""
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      list+=$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
        /(^|\n)Types:[^\n]*deb/ && !/(^|\n)Enabled:[ \t]*no/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f")
      list+=$'\n\n'
    done
    if [ -n "${list//[[:space:]]/}" ]; then
      printf '%s\n' "$list" | $SUDO tee /etc/apt/sources.list.d/tessaly-deb-src.sources >/dev/null
    fi
    list=""
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      list+=$(sed -n 's/^deb[[:space:]]/deb-src /p' "$f")$'\n'
    done
    if [ -n "${list//[[:space:]]/}" ]; then
      printf '%s' "$list" | $SUDO tee /etc/apt/sources.list.d/tessaly-deb-src.list >/dev/null
    fi
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update
  fi
  echo "install-deps: fetching ngtcp2 $version source into $tree"
  local work
  work=$(mktemp -d)
  chmod 755 "$work"  # apt's download user writes there
  # A source index that is missing or stale is refreshed once.
  if ! (cd "$work" && apt-get source --download-only "ngtcp2=$version" >/dev/null); then
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update
    (cd "$work" && apt-get source --download-only "ngtcp2=$version" >/dev/null)
  fi
  (cd "$work" && dpkg-source -x ./*.dsc src >/dev/null)
  echo "$version" >"$work/src/.version"
  mkdir -p "$dest"
  rm -rf "$tree"
  mv "$work/src" "$tree"
  rm -rf "$work"
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  fetch_ngtcp2_source
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fetch_ngtcp2_source
