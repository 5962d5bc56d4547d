#!/usr/bin/env bash
# Configures, builds and runs the C++ tests three times: a plain build, AddressSanitizer+UndefinedBehaviorSanitizer,
# and ThreadSanitizer. Exits non-zero on any failed test or sanitizer report.
# Needs g++ with its sanitizer runtimes and CMake (installed from Debian's packages when missing). BUILD_ROOT
# (default: a temporary directory) holds the builds.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if ! command -v cmake >/dev/null; then
  # shellcheck source=.ci/lib.sh
  source "$here/../../.ci/lib.sh"
  apt_install cmake
fi
if [[ -n "${BUILD_ROOT:-}" ]]; then
  build_root="$BUILD_ROOT"
else
  build_root="$(mktemp -d)"
  trap 'rm -rf "$build_root"' EXIT
fi

# Every report is fatal and turns into a non-zero exit.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"

# Builds the tests into $dir, instrumented with the sanitizers named (none for a plain build).
build() {
  local dir="$1" sanitize="$2"
  cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" >/dev/null
}

run_variant() {
  local name="$1" sanitize="$2"
  local dir="$build_root/$name"
  echo "== $name"
  build "$dir" "$sanitize"
  local test
  for test in test_tree test_counter; do
    if [[ "$name" == tsan ]]; then
      # ThreadSanitizer's shadow memory layout needs a fixed address space on kernels with wide mmap randomisation.
      setarch "$(uname -m)" -R "$dir/$test"
    else
      "$dir/$test"
    fi
  done
}

run_variant plain ""
run_variant asan-ubsan "address,undefined"
run_variant tsan "thread"
echo "all C++ test variants passed"
