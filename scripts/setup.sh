#!/bin/sh
# Installs, from Debian's archive, what this machine lacks of what building and running
# lumivane need, plus the sets and packages named as arguments:
#   sh scripts/setup.sh [SET | PACKAGE]...
# Sets: build (always included), test (GoogleTest, valgrind, locales), clang (the second
# compiler), fuzz (clang with libFuzzer and the symbolizer), package (the .deb's tools and
# lintian), format (clang-format), cluster (network namespaces, sshd, GNU parallel, rsync,
# Slurm and munge, for the cluster tests). Any other argument is a Debian package name. Runs
# apt-get as root, or through sudo for anyone else.
set -eu
packages="g++ make cmake libfreeimage-dev libtiff-dev libseccomp-dev"
for argument in "$@"; do
  case $argument in
    build) ;;
    test) packages="$packages libgtest-dev libgmock-dev locales valgrind" ;;
    clang) packages="$packages clang" ;;
    fuzz) packages="$packages clang libclang-rt-14-dev llvm-14" ;;
    package) packages="$packages dpkg-dev file groff-base lintian" ;;
    format) packages="$packages clang-format-14" ;;
    cluster) packages="$packages iproute2 openssh-server parallel rsync slurm-wlm munge" ;;
    *) packages="$packages $argument" ;;
  esac
done
missing=""
for package in $packages; do
  # Sets overlap (clang is in two): each package is asked for once.
  case " $missing " in *" $package "*) continue ;; esac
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
# apt-get's and dpkg's progress, and debconf's notes, go to a log that is shown only when
# the installation fails.
log=$(mktemp "${TMPDIR:-/tmp}/lumivane-setup.XXXXXX")
trap 'rm -f "$log"' EXIT
# shellcheck disable=SC2086 # one word per package
if ! { $as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o Dpkg::Use-Pty=0 $missing; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "setup: installing$missing failed (apt-get's output above)" >&2
  exit 1
fi
