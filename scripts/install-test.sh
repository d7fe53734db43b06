#!/usr/bin/env bash
# Install test of the Debian package in a fresh Debian 12 root file system:
#   - debootstrap makes the root from the Debian mirror this machine's apt uses;
#   - `apt-get install ./tessaly_*.deb` there pulls the package's dependencies;
#   - as an ordinary user, inside a private network namespace, `tessaly call
#     getPlatformInfo` answers, `tessaly call --help` lists every command
#     (the same list as the package's own build) and `tessaly call
#     --quic-self-check` makes a QUIC round trip through the installed module;
#   - `apt-get remove tessaly` leaves nothing behind but the user's own files.
# Needs root (debootstrap, chroot) and the mirror; downloads are kept in
# build/install-test-cache for the next run. Usage:
#   scripts/install-test.sh [PACKAGE.deb]     (default: scripts/package.sh builds it)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then exec sudo -- "$0" "$@"; fi

say() { echo "install-test: $*" >&2; }
fail() { say "FAIL: $*"; exit 1; }

# "URI SUITE" for each Debian 12 suite the host's apt sources name, in both
# the deb822 (*.sources) and the one-line (*.list) format.
debian_suites() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = uris = suites = ""; enabled = 1
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) types = $i
          else if ($i ~ /^URIs:/) uris = $i
          else if ($i ~ /^Suites:/) suites = $i
          else if ($i ~ /^Enabled:[ \t]*no/) enabled = 0
        }
        if (!enabled || types !~ /[ \t]deb([ \t]|$)/) next
        sub(/^URIs:[ \t]*/, "", uris); sub(/^Suites:[ \t]*/, "", suites)
        nu = split(uris, u, /[ \t]+/); ns = split(suites, s, /[ \t]+/)
        for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++)
          if (s[b] ~ /^bookworm(-updates|-security)?$/) print u[a], s[b]
      }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) ~ /^bookworm(-updates|-security)?$/) print $i, $(i + 1)
      }' "$f"
  done
}

if [ "${TESSALY_INSTALL_TEST_INNER:-}" != 1 ]; then
  scripts/install-deps.sh package
  deb="${1:-}"
  if [ -z "$deb" ]; then deb=$(scripts/package.sh | tail -n 1); fi
  [ -f "$deb" ] || fail "no package $deb"
  suites=$(debian_suites | awk '!seen[$0]++')
  echo "$suites" | grep -q ' bookworm$' || fail "no Debian 12 (bookworm) mirror in /etc/apt/sources*"
  cache="$(pwd)/build/install-test-cache"
  mkdir -p "$cache/partial"
  work=$(mktemp -d /var/tmp/tessaly-install-test.XXXXXX)
  # The mounts live in a mount namespace of their own and end with it; the
  # root is removed only after that, never through a bind mount.
  status=0
  TESSALY_INSTALL_TEST_INNER=1 unshare --mount --propagation private -- \
    "$0" "$(realpath "$deb")" "$work" "$cache" "$suites" || status=$?
  rm -rf --one-file-system "$work"
  exit "$status"
fi

deb="$1" work="$2" cache="$3" suites="$4"
root="$work/root"
built="$(dirname "$deb")/src/tessaly"
user=tester
started=$(date +%s)
mirror=$(echo "$suites" | awk '$2 == "bookworm" { print $1; exit }')

say "debootstrap bookworm from $mirror"
debootstrap --variant=minbase --cache-dir="$cache" bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log"; fail "debootstrap"; }
echo "$suites" | awk '{ print "deb", $1, $2, "main" }' >"$root/etc/apt/sources.list"
mount -t proc proc "$root/proc"
mount --bind "$cache" "$root/var/cache/apt/archives"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
# As the user, with no network but loopback: what every run of the assistant gets here.
as_user() {
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh \
    chroot --userspec="$user:$user" "$root" env -i PATH=/usr/bin:/bin HOME="/home/$user" LANG=C.UTF-8 \
    sh -c 'cd "$HOME" && exec "$@"' sh "$@"
}
in_root apt-get update -q >"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log"; fail "apt-get update"; }
in_root useradd --create-home "$user"
uid=$(in_root id -u "$user")
say "root ready after $(($(date +%s) - started)) s"

# Files of the root, but for apt's and dpkg's records, logs and the user's own files.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./var/cache -o -path ./var/lib/apt -o -path ./var/lib/dpkg \
    -o -path ./var/log -o -path ./tmp/deb -o -uid "$uid" \) -prune -o -print) | sort
}
pkgfiles=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "/", $6); print $6 }')
leftovers() {
  local p
  for p in $pkgfiles; do [ ! -e "$root$p" ] || echo "$p"; done
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./tmp/deb -o -uid "$uid" \) -prune -o -iname '*tessaly*' -print)
}

mkdir -p "$root/tmp/deb"
cp "$deb" "$root/tmp/deb/"
pkg="/tmp/deb/$(basename "$deb")"

say "apt-get install $pkg (pulls the dependencies)"
in_root apt-get install -y -q "$pkg" >"$work/install.log" 2>&1 || { tail -n 30 "$work/install.log"; fail "apt-get install"; }
say "installed after $(($(date +%s) - started)) s"
check_answers() {
  local out
  out=$(as_user tessaly call getPlatformInfo) || fail "tessaly call getPlatformInfo: $out"
  echo "$out" | grep -q '"code":0' || fail "getPlatformInfo answered $out"
  echo "$out" | grep -q '"toolType":"tessaly-go"' || fail "getPlatformInfo answered $out"
  as_user tessaly call --help >"$work/help.installed" || fail "tessaly call --help"
  # The same commands as the build the package came from (when it is at hand).
  if [ -x "$built" ]; then
    unshare --net -- sh -c 'ip link set lo up && cd "$1" && exec "$2" call --help' sh "$work" "$built" \
      >"$work/help.built" 2>/dev/null || fail "the build's tessaly call --help"
    diff -u "$work/help.built" "$work/help.installed" || fail "tessaly call --help differs from the build's"
  fi
  grep -q '^  getPlatformInfo ' "$work/help.installed" || fail "tessaly call --help lists no commands"
  # The QUIC module: found in the package's library folder, its TLS library pulled in by the
  # package's dependencies, a tunnel round trip on loopback.
  out=$(as_user tessaly call --quic-self-check) || fail "tessaly call --quic-self-check: $out"
  echo "$out" | grep -q '"code":0' || fail "--quic-self-check answered $out"
}
check_answers
for f in /usr/bin/tessaly /usr/share/applications/org.tessaly.Tessaly.desktop \
  /usr/share/metainfo/org.tessaly.Tessaly.metainfo.xml /usr/share/polkit-1/actions/org.tessaly.Tessaly.policy \
  /usr/share/man/man1/tessaly.1.gz /usr/share/icons/hicolor/{16x16,32x32,48x48,64x64,128x128}/apps/org.tessaly.Tessaly.png; do
  [ -f "$root$f" ] || fail "$f not installed"
done

# The first removal: nothing of the package, nothing named after it remains.
in_root apt-get remove -y -q tessaly >>"$work/install.log" 2>&1 || fail "apt-get remove"
left=$(leftovers)
[ -z "$left" ] || fail "left behind after apt-get remove: $left"

# Again with the dependencies in place: the whole root is as before.
snapshot >"$work/before"
in_root apt-get install -y -q "$pkg" >>"$work/install.log" 2>&1 || fail "apt-get install (again)"
check_answers
in_root apt-get remove -y -q tessaly >>"$work/install.log" 2>&1 || fail "apt-get remove (again)"
snapshot >"$work/after"
if ! diff -u "$work/before" "$work/after"; then fail "apt-get remove left files behind (above)"; fi
say "user's own files: $(cd "$root/home/$user" && find . -mindepth 1 -maxdepth 2 | tr '\n' ' ')"
say "passed in $(($(date +%s) - started)) s"
