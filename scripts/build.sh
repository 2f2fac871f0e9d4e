#!/usr/bin/env bash
# Installs the dependencies (once), then configures and builds the program into build/.
# Extra arguments go to CMake's configure step. BUILD_DIR picks another build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
llama_dir=$(bash "$root/scripts/setup.sh" | tail -n 1)
build_dir=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build_dir" -G Ninja -DOSTRAND_LLAMA_DIR="$llama_dir" "$@" >/dev/null
cmake --build "$build_dir" -j "${OSTRAND_BUILD_JOBS:-$(nproc)}"
