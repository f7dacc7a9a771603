#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs a command inside a Debian chroot of SUITE (trixie: Octave 9, sid: Octave 11) with
# Debian's own Octave and the tools the in-Octave tests need, the source tree mounted at
# /src.
#
#   octave-suite.sh SUITE COMMAND...
#
# The chroot lives in ${TOOLBOX_SUITES_DIR:-/var/tmp/sparse-toolbox-suites}/SUITE, outside
# the clone: made with debootstrap when missing, brought up to date otherwise, under a
# lock held for the whole run (one run per suite at a time). The archive is the one this
# machine's own apt sources name. /proc, /dev and the source tree are mounted only in a
# private mount namespace of the run, and unmounted when it ends.
#
# Exits 77 after printing "SKIPPED" and apt's message when apt cannot install Octave in
# the suite (an archive in transition); any other failure is the command's own or a
# setup error. Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "octave-suite.sh: $1" >&2
  echo "usage: octave-suite.sh SUITE COMMAND...   (SUITE: trixie, sid, ...)" >&2
  exit 2
}
[ $# -ge 1 ] || usage "no SUITE and no COMMAND"
[[ $1 =~ ^[a-z]+$ ]] || usage "SUITE is the name of a Debian suite, not '$1'"
[ $# -ge 2 ] || usage "no COMMAND to run in $1"
suite=$1
shift
suites=${TOOLBOX_SUITES_DIR:-/var/tmp/sparse-toolbox-suites}
dir=$suites/$suite

if [ "$(id -u)" -ne 0 ]; then
  echo "octave-suite.sh: making and entering a chroot needs root" >&2
  exit 1
fi

# The Debian archive this machine installs from: the first source of its own suite.
archive() {
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  {
    [ -f /etc/apt/sources.list ] && cat /etc/apt/sources.list
    for f in /etc/apt/sources.list.d/*.list; do [ -f "$f" ] && cat "$f"; done
  } | awk -v s="$codename" '$1 == "deb" { for (i = 2; i < NF; i++) if ($i !~ /^\[/ && $i ~ /:\/\//) { if ($(i + 1) == s) print $i; break } }'
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas, separated by blank lines.
    awk -v s="$codename" '
      function flush() { if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " s " ")) { split(uris, u, " "); print u[1] }
                         types = ""; uris = ""; suites = "" }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
      /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
      /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
      END { flush() }' "$f"
  done
}
mirror=$(archive | head -n 1)
if [ -z "$mirror" ]; then
  echo "octave-suite.sh: no Debian source for this machine's suite in /etc/apt/sources.list*" >&2
  exit 1
fi

# Octave with its MEX headers, the build tools, GoogleTest (the configure step wants it),
# Debian's Python with the libraries of the forest import, and the image support of the
# demo check (part of Octave itself); for the Python package's rows, pybind11, the venv
# and pytest, Dask's distributed scheduler and matplotlib (the pictures of the examples).
octave_packages=(octave octave-dev)
other_packages=(g++ make cmake binutils libgtest-dev python3-sklearn python3-xgboost python3-scipy
                python3-dev python3-pybind11 pybind11-dev python3-numpy python3-pytest python3-venv
                python3-pip python3-setuptools python3-wheel python3-distributed python3-cryptography
                python3-matplotlib)

mkdir -p "$suites"
# Everything below runs in a mount namespace of this run alone: the mounts end with it,
# whatever way it ends, and the trap unmounts them explicitly too.
if [ -z "${TOOLBOX_SUITE_NAMESPACE:-}" ]; then
  exec 9>"$suites/$suite.lock"
  flock 9
  TOOLBOX_SUITE_NAMESPACE=1 exec unshare --mount --propagation private -- \
    /bin/bash "$root/scripts/octave-suite.sh" "$suite" "$@"
fi

# A clean environment; Python writes no byte code into the mounted source tree.
in_root() {
  chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    TERM=dumb DEBIAN_FRONTEND=noninteractive PYTHONDONTWRITEBYTECODE=1 "$@"
}
apt_in_root() {
  in_root apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Retries=3 "$@"
}
mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[$i]}" || true
  done
}
trap unmount_all EXIT
mount_in_root() {  # mount_in_root TARGET MOUNT-ARGUMENTS...
  local target=$dir/$1
  shift
  mount "$@" "$target"
  mounted+=("$target")
}

if [ ! -f "$dir/.complete" ]; then
  rm -rf "$dir"
  echo "octave-suite.sh: making the $suite chroot in $dir"
  debootstrap --variant=minbase "$suite" "$dir" "$mirror" > "$suites/$suite.debootstrap.log" 2>&1 || {
    tail -n 20 "$suites/$suite.debootstrap.log" >&2
    exit 1
  }
  echo "deb $mirror $suite main" > "$dir/etc/apt/sources.list"
  printf 'APT::Install-Recommends "false";\nAPT::Install-Suggests "false";\n' > "$dir/etc/apt/apt.conf.d/90toolbox"
  touch "$dir/.complete"
fi
cp /etc/resolv.conf "$dir/etc/resolv.conf"
# The chroot trusts the archive as this machine's apt does (a frozen archive's Release
# files may be past their dates).
if [ "$(apt-config dump --no-empty Acquire::Check-Valid-Until)" = 'Acquire::Check-Valid-Until "false";' ]; then
  echo 'Acquire::Check-Valid-Until "false";' > "$dir/etc/apt/apt.conf.d/90toolbox-valid-until"
else
  rm -f "$dir/etc/apt/apt.conf.d/90toolbox-valid-until"
fi
mkdir -p "$dir/src"
mount_in_root proc -t proc proc
mount_in_root dev --bind /dev
mount_in_root dev/pts --bind /dev/pts
mount_in_root src --bind "$root"

# An archive in transition may hold no installable Octave: then the run is skipped.
skip() {
  echo "SKIPPED: apt cannot install Octave in $suite:"
  echo "$1" | tail -n 20
  exit 77
}
# A run ended in the middle of an install (a row past its time cap) leaves dpkg's work
# half done; it is finished first.
in_root dpkg --configure -a
apt_in_root -qq update
message=$(apt_in_root -qq -y dist-upgrade 2>&1) || skip "$message"
message=$(apt_in_root -qq -y install "${octave_packages[@]}" 2>&1) || skip "$message"
apt_in_root -qq -y install "${other_packages[@]}" > /dev/null
apt_in_root clean

in_root "$@"
