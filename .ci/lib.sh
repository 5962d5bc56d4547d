# What every .ci script does the same way; sourced, never run. It moves to the repository's root and sets there:
#   root     the repository's root
#   python   after find_python: the interpreter of a minor version
#   version  after find_python: its full version ("3.9.18")
#   minors   after pick_minors: the minor versions to check ("3.9 3.10 ...")
# and the settings every build and pip run here shares: at most two parallel compile jobs (the machine has two
# cores), no pip version check.
# shellcheck shell=bash disable=SC2034  # root, python, version, minors: read by the scripts that source this file
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
root=$(pwd)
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

# pick_minors: sets minors to the minor versions the checks run on: those KORVANE_PYTHONS names, or else 3.9 (the
# primary target, which must be there), every newer one up to 3.13 that pyenv has, and 3.14 and 3.15 (which come
# from the Debian unstable root, see .ci/debian-unstable).
pick_minors() {
  if [ -n "${KORVANE_PYTHONS:-}" ]; then
    minors=$KORVANE_PYTHONS
    return 0
  fi
  minors="3.9"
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

# apt_install PACKAGE...: installs Debian packages, reading the package lists once per run.
apt_install() {
  if [ -z "${apt_updated:-}" ]; then
    apt-get update -q || return 1
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@"
}
