# What every .ci script does the same way; sourced, never run. It moves to the repository's root and sets there:
#   root     the repository's root
#   python   after find_python: the interpreter of a minor version
#   version  after find_python: its full version ("3.9.18")
#   minors   after pick_minors: the minor versions to check ("3.9 3.10 ...")
#   primary  the primary interpreter's minor version, where the checks that run once run
# and the settings every build and pip run here shares: at most two parallel compile jobs (the machine has two
# cores), no pip version check.
# shellcheck shell=bash disable=SC2034  # root, python, version, minors: read by the scripts that source this file
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
root=$(pwd)
primary=3.9
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
export PIP_DISABLE_PIP_VERSION_CHECK=1

# newest_pyenv MINOR: the newest patch release of a minor version that pyenv has installed ("3.9" -> "3.9.18"), or
# nothing.
newest_pyenv() {
  local versions
  versions=$(pyenv versions --bare 2>/dev/null) || true
  printf '%s\n' "$versions" | grep -E "^${1//./\\.}\.[0-9]+$" | sort -V | tail -n 1 || true
}

# find_python MINOR: sets python and version to the newest patch release of MINOR that pyenv has, or else to the
# interpreter pythonMINOR on PATH (as in the Debian unstable root, see .ci/debian-unstable). Fails, saying so, when
# neither is there.
find_python() {
  version=$(newest_pyenv "$1")
  if [ -n "$version" ]; then
    python=$(PYENV_VERSION=$version pyenv which python)
  elif python=$(command -v "python$1"); then
    version=$("$python" -c 'import platform; print(platform.python_version())')
  else
    echo "=== CPython $1 is installed neither through pyenv nor on PATH" >&2
    return 1
  fi
}

# pick_minors: sets minors to the minor versions the checks run on: those KORVANE_PYTHONS names, or else the primary
# one (which must be there), every newer one up to 3.13 that pyenv has, and 3.14 and 3.15 (which come from the
# Debian unstable root, see .ci/debian-unstable).
pick_minors() {
  if [ -n "${KORVANE_PYTHONS:-}" ]; then
    minors=$KORVANE_PYTHONS
    return 0
  fi
  minors=$primary
  local minor
  for minor in 3.10 3.11 3.12 3.13; do
    [ -n "$(newest_pyenv "$minor")" ] && minors="$minors $minor"
  done
  minors="$minors 3.14 3.15"
}

# make_venv DIR PYTHON: a virtual environment in DIR made with PYTHON, with a current pip; one already there is kept.
make_venv() {
  [ -x "$1/bin/python" ] && return 0
  "$2" -m venv "$1" && "$1/bin/python" -m pip install -q -U pip
}

# apt_install PACKAGE...: installs Debian packages, reading the package lists once per run. Checks that run side by
# side (.ci/test runs .ci/arm64 beside the others) take turns at apt through one lock file.
apt_install() {
  (
    flock 9 || return 1
    if [ -z "${apt_updated:-}" ]; then
      apt-get update -q || return 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@"
  ) 9>/var/lock/korvane-apt.lock || return 1
  apt_updated=1
}

# --------------------------------------------------------------------------------------------------------------------
# Debian roots made with debootstrap (.ci/arm64): the mirror to make them from, entering one, running in it, leaving.
# --------------------------------------------------------------------------------------------------------------------

# debian_mirror: the Debian archive that this machine's apt sources name (the main archive, not the security one):
# deb822 stanzas first, then one-line entries.
debian_mirror() {
  local sources=(/etc/apt/sources.list.d/*.sources) lists=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)
  {
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; suites = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^[ \t]*#/) continue
          split($i, kv, ":"); key = tolower(kv[1]); value = $i; sub(/^[^:]*:[ \t]*/, "", value)
          if (key == "types") types = value; else if (key == "uris") uris = value; else if (key == "suites") suites = value
        }
        # A release of the main archive is a suite name without a dash (bookworm, not bookworm-security).
        if ((" " types " ") ~ / deb / && (" " suites " ") ~ / [a-z]+ / && uris ~ /^https?:\/\//) {
          split(uris, u, /[ \t]+/); print u[1]
        }
      }' "${sources[@]}" 2>/dev/null || true
    awk '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($i ~ /^https?:\/\// && $(i + 1) ~ /^[a-z]+$/) print $i
      }' "${lists[@]}" 2>/dev/null || true
  } | head -n 1
}

# root_mounted DIR: whether anything is mounted below DIR.
root_mounted() {
  awk -v d="$1/" 'index($2, d) == 1 { found = 1 } END { exit !found }' /proc/mounts
}

# root_release DIR: releases every mount below DIR, deepest first.
root_release() {
  local mounts m
  mounts=$(awk -v d="$1/" 'index($2, d) == 1 { print $2 }' /proc/mounts | sort -r)
  for m in $mounts; do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
}

# root_run DIR COMMAND...: runs COMMAND inside the root DIR with a clean environment, passing on pip's settings,
# CI's flag, the build's parallelism and the KORVANE_ settings.
root_run() {
  local dir=$1 name
  shift
  local env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
             DEBIAN_FRONTEND=noninteractive)
  for name in $(compgen -e); do
    case $name in PIP_* | CI | CMAKE_BUILD_PARALLEL_LEVEL | KORVANE_*) env+=("$name=${!name}") ;; esac
  done
  chroot "$dir" /usr/bin/env -i "${env[@]}" "$@"
}

# root_enter DIR: mounts /proc and /dev into the root DIR and gives it this machine's name resolution; the caller
# releases the mounts (root_release) on every exit.
root_enter() {
  local f
  mount -t proc proc "$1/proc"
  mount --bind /dev "$1/dev"
  for f in /etc/resolv.conf /etc/hosts; do
    [ -e "$f" ] && cp -L "$f" "$1/etc/"
  done
  return 0
}

# root_pip DIR: gives the root DIR this machine's CA bundle and pip's settings: its configuration files, and what
# they or PIP_* variables name. A file (a CA bundle, a constraints file) is copied; a local package folder is mounted
# read-only, for a local index the folder above its simple/ (its pages link to files beside that). Run it after the
# root's packages are installed: its own ca-certificates writes its bundle over the host's.
root_pip() {
  local dir=$1 conf p paths home=${HOME:-/root}
  copy_in() {  # copy_in PATH [PATH_IN_ROOT]
    mkdir -p "$(dirname "$dir${2:-$1}")"
    cp -rLT "$1" "$dir${2:-$1}"
  }
  [ -f /etc/ssl/certs/ca-certificates.crt ] && copy_in /etc/ssl/certs/ca-certificates.crt
  for conf in /etc/pip.conf /etc/xdg/pip; do
    [ -e "$conf" ] && copy_in "$conf"
  done
  for conf in "$home/.config/pip" "$home/.pip"; do
    [ -e "$conf" ] && copy_in "$conf" "/root${conf#"$home"}"
  done
  paths=$({ cat /etc/pip.conf /etc/xdg/pip/*.conf "$home"/.config/pip/*.conf "$home"/.pip/*.conf 2>/dev/null || true
            env | grep '^PIP_' || true; } | grep -oE '(file://)?/[^[:space:]",;]+' | sed 's|^file://||' | sort -u)
  for p in $paths; do
    if [ -f "$p" ]; then
      copy_in "$p"
    elif [ -d "$p" ]; then
      [ "$(basename "$p")" = simple ] && p=$(dirname "$p")
      mountpoint -q "$dir$p" && continue
      mkdir -p "$dir$p"
      mount --bind "$p" "$dir$p"
      mount -o remount,bind,ro "$dir$p"
    fi
  done
  return 0
}

# root_copy_tree DIR: a fresh copy of the work tree in DIR/korvane (times kept, so that builds there stay
# incremental), keeping the virtual environments and build folders already there.
root_copy_tree() {
  mkdir -p "$1/korvane"
  find "$1/korvane" -mindepth 1 -maxdepth 1 ! -name .venv ! -name build -exec rm -rf {} +
  tar -C "$root" --exclude=./.git --exclude=./build --exclude='./.venv*' --exclude=./bench/results \
    --exclude=__pycache__ --exclude=.hypothesis --exclude=.pytest_cache -cf - . | tar -C "$1/korvane" -xpf -
}
