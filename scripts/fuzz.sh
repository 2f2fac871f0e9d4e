#!/usr/bin/env bash
# Builds the fuzz target of the GGUF header check with AFL++ (with AddressSanitizer and
# UndefinedBehaviorSanitizer) and fuzzes it for a bounded time. Exit code 0 when no crash was
# found, 1 when one was (the crashing inputs are listed), 2 when the fuzzer could not run.
# OSTRAND_FUZZ_SECONDS sets the time (default 60); FUZZ_DIR the work directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${OSTRAND_FUZZ_SECONDS:-60}
work=${FUZZ_DIR:-$root/build-fuzz}

log() { printf 'fuzz: %s\n' "$*" >&2; }

afl_lib=/usr/lib/afl
if ! command -v afl-fuzz >/dev/null 2>&1 || [ ! -f "$afl_lib/libAFLDriver.a" ] ||
   [ ! -f "$afl_lib/afl-compiler-rt-64.o" ]; then
  log "AFL++ is not installed (scripts/setup.sh installs it); skipping"
  exit 0
fi

mkdir -p "$work"
# GCC's basic-block hook (-fsanitize-coverage=trace-pc) feeds AFL++'s coverage map through
# tests/fuzz/afl_trace_pc.c; AFL++'s runtime and its libFuzzer-compatible driver run the target
# in persistent mode. (AFL++'s GCC plugin refuses to load when the installed GCC is a later
# Debian revision than the one it was built with, and clang cannot compile our C++23.)
target=$work/gguf_header_fuzz
log "building $target"
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
gcc -O2 -c "$root/tests/fuzz/afl_trace_pc.c" -o "$work/afl_trace_pc.o"
g++ -std=c++23 -O1 -g "${sanitize[@]}" -fsanitize-coverage=trace-pc -I "$root/src" \
  "$root/tests/fuzz/gguf_header_fuzz.cpp" "$root/src/engine/model_format.cpp" \
  "$root/src/text_util.cpp" "$root/src/private_files.cpp" \
  "$work/afl_trace_pc.o" "$afl_lib/afl-compiler-rt-64.o" "$afl_lib/libAFLDriver.a" -o "$target"

out=$work/out
rm -rf "$out"
log "fuzzing for $seconds s"
status=0
AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
  AFL_SKIP_CRASHES=1 ASAN_OPTIONS=abort_on_error=1:detect_leaks=0:symbolize=0 \
  afl-fuzz -V "$seconds" -m none -i "$root/tests/fuzz/seeds" -o "$out" \
  -x "$root/tests/fuzz/gguf.dict" -- "$target" >"$work/afl.log" 2>&1 || status=$?

stats=$out/default/fuzzer_stats
if [ ! -f "$stats" ]; then
  tail -n 30 "$work/afl.log" >&2
  log "afl-fuzz did not run (exit $status)"
  exit 2
fi
grep -E '^(execs_done|corpus_count|saved_crashes|saved_hangs) ' "$stats" | sed 's/^/fuzz: /' >&2

crashes=()
for f in "$out"/default/crashes/id:*; do
  [ -e "$f" ] && crashes+=("$f")
done
if [ ${#crashes[@]} -gt 0 ]; then
  log "${#crashes[@]} crashing input(s); reproduce with: $target <file>"
  printf '  %s\n' "${crashes[@]}" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  tail -n 30 "$work/afl.log" >&2
  log "afl-fuzz ended with exit $status"
  exit 2
fi
log "no crashes"
