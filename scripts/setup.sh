#!/bin/sh
# Installs, from Debian's archive, what this machine lacks of what building and running
# lumivane need, plus the sets and packages named as arguments:
#   sh scripts/setup.sh [SET | PACKAGE]...
# Sets: build (always included), test (GoogleTest, libjpeg, valgrind, locales), clang (the second
# compiler), fuzz (clang with libFuzzer and the symbolizer), package (the .deb's tools and
# lintian), format (clang-format), cluster (network namespaces, mount, sshd, GNU parallel,
# tar, Slurm and munge, VDE and ping for delays between hosts, for the cluster tests and
# their benchmark). Any other argument is a Debian package name. Runs apt-get as root, or
# through sudo for anyone else.
#
# Nothing it installs is left to start: while apt-get runs, a policy-rc.d (unless the
# machine has one) tells the packages' scripts not to start their services, and afterwards
# every unit or init script that the installation enabled is disabled again (and stopped,
# where systemd runs), timers apart (man-db's daily one, say: they start no server). The
# cluster tests start the daemons they need themselves.
set -eu
packages="g++ make cmake libfreeimage-dev libpng-dev libtiff-dev libseccomp-dev"
for argument in "$@"; do
  case $argument in
    build) ;;
    test) packages="$packages libgtest-dev libgmock-dev libjpeg-dev locales valgrind" ;;
    clang) packages="$packages clang" ;;
    fuzz) packages="$packages clang libclang-rt-14-dev llvm-14" ;;
    package) packages="$packages dpkg-dev file groff-base lintian" ;;
    format) packages="$packages clang-format-14" ;;
    cluster) packages="$packages iproute2 mount util-linux openssh-server parallel tar slurm-wlm munge vde2 iputils-ping procps" ;;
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

# What starts at boot: systemd's enabled units, and the SysV init scripts' start links.
enabled() {
  if command -v systemctl >/dev/null 2>&1; then
    systemctl list-unit-files --no-legend --no-pager --state=enabled 2>/dev/null |
      awk '{print "unit " $1}'
  else
    # Without systemd, the packages still enable their units for it, as links.
    for link in /etc/systemd/system/*.wants/* /etc/systemd/system/*.requires/*; do
      [ -h "$link" ] && echo "unit ${link##*/}"
    done
  fi
  for link in /etc/rc[2-5].d/S*; do
    [ -e "$link" ] && echo "script ${link##*/S[0-9][0-9]}"
  done
  return 0
}
before=$(mktemp "${TMPDIR:-/tmp}/setup-enabled.XXXXXX")
log=$(mktemp "${TMPDIR:-/tmp}/lumivane-setup.XXXXXX")
policy=/usr/sbin/policy-rc.d
made_policy=
trap 'rm -f "$before" "$log"; [ -z "$made_policy" ] || $as_root rm -f "$policy"' EXIT
trap 'exit 130' INT TERM HUP
enabled | sort -u >"$before"
if [ ! -e "$policy" ]; then
  # 101: the action is forbidden; invoke-rc.d and deb-systemd-invoke start nothing.
  $as_root sh -c "printf '#!/bin/sh\\nexit 101\\n' >$policy && chmod 755 $policy"
  made_policy=1
fi
status=0
# apt-get's and dpkg's progress, and debconf's notes, go to a log that is shown only when
# the installation fails.
# shellcheck disable=SC2086 # one word per package
if ! { $as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o Dpkg::Use-Pty=0 $missing; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "setup: installing$missing failed (apt-get's output above)" >&2
  status=1
fi
[ -z "$made_policy" ] || $as_root rm -f "$policy"
made_policy=

# Whatever the installation enabled is disabled again, and stopped where it runs; but for
# timers, which start no server and are the package's own upkeep (man-db's daily index).
for entry in $(enabled | sort -u | comm -13 "$before" - | tr ' ' ':'); do
  kind=${entry%%:*}
  name=${entry#*:}
  case $kind:$name in unit:*.timer) continue ;; esac
  echo "setup: disabling $name, which the installation enabled" >&2
  if [ "$kind" = unit ] && command -v systemctl >/dev/null 2>&1; then
    $as_root systemctl disable --quiet "$name" || status=1
    [ ! -d /run/systemd/system ] || $as_root systemctl stop "$name" || status=1
  elif [ "$kind" = unit ]; then
    $as_root rm -f /etc/systemd/system/*.wants/"$name" /etc/systemd/system/*.requires/"$name" ||
      status=1
  else
    $as_root update-rc.d "$name" disable >/dev/null || status=1
  fi
done
exit "$status"
