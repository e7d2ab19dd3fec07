#!/bin/sh
# Installs, from Debian's archive, whatever the build and the tests need and this machine
# lacks, and any further packages named as arguments. Runs apt-get as root, or through
# sudo for anyone else.
set -eu
packages="$* g++ make cmake libfreeimage-dev libtiff-dev libseccomp-dev libgtest-dev libgmock-dev locales valgrind dpkg-dev file groff-base"
missing=""
for package in $packages; do
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $package"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  echo "setup: need root or sudo to install:$missing" >&2
  exit 1
fi
echo "setup: installing$missing" >&2
$as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086 # one word per package
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
