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
  # printing
  cups cups-client cups-bsd cups-ppdc libcups2-dev cups-filters libcupsimage2-dev
  libqrencode-dev libfreetype-dev libfontconfig-dev fontconfig fonts-wqy-microhei
  libpng-dev libjpeg-dev libgif-dev libtiff-dev
  # host tools the product runs
  p7zip-full pkexec procps iproute2 util-linux
  # test peers
  libcpp-httplib-dev socat stunnel4
  # icon rendering; checks of the menu entry, metainfo and elevation policy
  librsvg2-bin desktop-file-utils appstream libxml2-utils polkitd
  # the P2P interop peer, built offline from Debian's Go packages
  golang-go golang-github-hashicorp-yamux-dev golang-github-vmihailenco-msgpack.v5-dev
  golang-github-lucas-clemente-quic-go-dev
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

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
