#!/usr/bin/env bash
# Speed of `prompt` against llama.cpp's own llama-bench on the same benchmark-size model
# (Qwen2.5-0.5B shapes with random weights, Q4_0, made once by the fixture generator), and
# of the model verification against `openssl dgst -sha256` on the same cached file.
# Then the prefill time that prompt-prefix reuse saves on the second reply of a conversation
# with a long system message, and the read of a large state file. Run scripts/build.sh first. BUILD_DIR picks another build directory; THREADS the threads.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
llama_dir=$(sed -n 's/^OSTRAND_LLAMA_DIR:PATH=//p' "$build_dir/CMakeCache.txt")
llama_bench=$llama_dir/build/bin/llama-bench
threads=${THREADS:-$(nproc)}
runs=${RUNS:-3}

mkdir -p "$build_dir/bench"
chmod 700 "$build_dir/bench"
model=$build_dir/bench/bench-q4_0.gguf
if [[ ! -f $model ]]; then
  echo "making $model ..." >&2
  "$build_dir/ostrand-make-model" random "$model" --preset bench --type q4_0 --template vocab \
    >/dev/null
fi
size=$(stat -c %s "$model")
cat "$model" >/dev/null  # into the page cache, for both hashers alike
sha=$(openssl dgst -sha256 -r "$model" | cut -d' ' -f1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

long_prompt=$(for _ in $(seq 1 42); do printf 'The quick brown fox jumps over the lazy dog. '; done)
short_prompt="Write a story."
long_tokens=$("$build_dir/bench/ostrand-bench-prompt-tokens" "$model" "$long_prompt")

# One `prompt` run; prints its timing line (the last line of standard error).
run_prompt() {
  "$build_dir/ostrand-desktop" --data-dir "$work/data" prompt "$model" --sha256 "$sha" \
    --prompt "$1" --max-tokens "$2" 2>"$work/err" >/dev/null
  tail -n 1 "$work/err"
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The reply's own figures come from the speed receipt that every reply records: its decode
# rate (tokens after the first text over the time since it, here taken over the intervals
# between tokens) and its prefill time. generateMs would also count the unload and the
# printing, and firstTokenMs the prompt building and the first sampling.
receipt() { jq -r "[.[]][0] | $1" "$work/data/speed-receipts.json"; }

# llama-bench at the same prompt length. Its usual figures follow a warm-up run; a single
# `prompt` run decodes its prompt on a fresh context, so the fair prefill reference is
# llama-bench's first run without a warm-up (cold). Both are printed. Each round runs both
# programs back to back, so that a drift in the machine's speed hits both alike.
bench() { "$llama_bench" -m "$model" -t "$threads" -o json "$@" 2>/dev/null | jq -r '.[0].avg_ts'; }
export OMP_NUM_THREADS=$threads
decode=() prefill=() verify=() ref_decodes=() ref_colds=() ref_warms=()
for _ in $(seq 1 "$runs"); do
  line=$(run_prompt "$short_prompt" 128)
  tokens=$(jq -r .tokens <<<"$line")
  decode+=("$(receipt ".decodeTokS * ($tokens - 1) / $tokens")")
  verify+=("$(jq -r --argjson size "$size" '$size / 1e6 / (.verifyMs / 1000)' <<<"$line")")
  ref_decodes+=("$(bench -p 0 -n 128 -r 1)")
  run_prompt "$long_prompt" 1 >/dev/null
  prefill+=("$(receipt "$long_tokens * 1000 / .prefillMs")")
  ref_colds+=("$(bench -p "$long_tokens" -n 0 -r 1 --no-warmup)")
  ref_warms+=("$(bench -p "$long_tokens" -n 0 -r 1)")
done
our_decode=$(printf '%s\n' "${decode[@]}" | median)
our_prefill=$(printf '%s\n' "${prefill[@]}" | median)
our_verify=$(printf '%s\n' "${verify[@]}" | median)
ref_decode=$(printf '%s\n' "${ref_decodes[@]}" | median)
ref_prefill=$(printf '%s\n' "${ref_colds[@]}" | median)
ref_prefill_warm=$(printf '%s\n' "${ref_warms[@]}" | median)

openssl_mbs=()
for _ in $(seq 1 "$runs"); do
  start=$(date +%s%N)
  openssl dgst -sha256 "$model" >/dev/null
  end=$(date +%s%N)
  openssl_mbs+=("$(awk -v s="$size" -v ns=$((end - start)) 'BEGIN {print s / 1e6 / (ns / 1e9)}')")
done
ref_verify=$(printf '%s\n' "${openssl_mbs[@]}" | median)

awk -v od="$our_decode" -v rd="$ref_decode" -v op="$our_prefill" -v rp="$ref_prefill" \
    -v rw="$ref_prefill_warm" \
    -v ov="$our_verify" -v rv="$ref_verify" -v t="$threads" -v n="$long_tokens" -v s="$size" 'BEGIN {
  printf "model: %.0f MB, threads %d, prefill prompt %d tokens, decode 128 tokens\n", s / 1e6, t, n
  printf "decode   ostrand %8.1f tok/s   llama-bench %8.1f tok/s   ratio %.3f (goal 0.98)\n", od, rd, od / rd
  printf "prefill  ostrand %8.1f tok/s   llama-bench %8.1f tok/s   ratio %.3f (goal 0.95; cold, first decode of a fresh context)\n", op, rp, op / rp
  printf "prefill  llama-bench after its warm-up run %8.1f tok/s (ostrand cold / that: %.3f)\n", rw, op / rw
  printf "verify   ostrand %8.1f MB/s    openssl     %8.1f MB/s    ratio %.3f (goal 0.95)\n", ov, rv, ov / rv
}'

echo "prefix reuse: second reply of a conversation with a ~1000-token system message" >&2
"$build_dir/bench/ostrand-bench-prefix-reuse" "$model" "$runs" 2>/dev/null

echo "state file: strict JSON reader on a 200k-member object, then backend-choice.json of as many entries" >&2
"$build_dir/bench/ostrand-bench-state-file" 200000
