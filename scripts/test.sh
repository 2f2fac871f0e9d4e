#!/usr/bin/env bash
# The whole test suite: builds the program and its tests, runs them, then runs our own code's
# tests again under AddressSanitizer (with its leak checks) and UndefinedBehaviorSanitizer,
# then a bounded fuzzing run of the untrusted-file parsers. With CI=true warnings are errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
werror=OFF
[ "${CI:-}" = true ] && werror=ON
jobs=${OSTRAND_BUILD_JOBS:-$(nproc)}
export MESA_SHADER_CACHE_DIR=${MESA_SHADER_CACHE_DIR:-$root/build/mesa-shader-cache}

echo "== build and test"
BUILD_DIR=$root/build bash "$root/scripts/build.sh" -DOSTRAND_WERROR=$werror -DOSTRAND_TESTS=ON
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure

echo "== build and test under AddressSanitizer (leaks included) + UndefinedBehaviorSanitizer"
BUILD_DIR=$root/build-sanitize bash "$root/scripts/build.sh" -DOSTRAND_WERROR=$werror \
  -DOSTRAND_TESTS=ON -DOSTRAND_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
# Each test carries LSAN_OPTIONS with the suppressions in tests/lsan.supp (tests/CMakeLists.txt).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-sanitize" -j "$jobs" --output-on-failure

if [ -x "$root/scripts/fuzz.sh" ]; then
  echo "== bounded fuzzing"
  bash "$root/scripts/fuzz.sh"
fi
