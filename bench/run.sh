#!/usr/bin/env bash
# Speed of `prompt` against llama.cpp's own llama-bench on the same benchmark-size model
# (Qwen2.5-0.5B shapes with random weights, Q4_0, made once by the fixture generator), and
# of the model verification against `openssl dgst -sha256` on the same cached file.
# Then the prefill time that prompt-prefix reuse saves on the second reply of a conversation
# with a long system message. Run scripts/build.sh first. BUILD_DIR picks another build directory; THREADS the threads.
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

export OMP_NUM_THREADS=$threads
decode=() prefill=() verify=()
for _ in $(seq 1 "$runs"); do
  line=$(run_prompt "$short_prompt" 128)
  decode+=("$(jq -r '(.tokens - 1) * 1000 / (.generateMs - .firstTokenMs)' <<<"$line")")
  verify+=("$(jq -r --argjson size "$size" '$size / 1e6 / (.verifyMs / 1000)' <<<"$line")")
  line=$(run_prompt "$long_prompt" 1)
  prefill+=("$(jq -r --argjson n "$long_tokens" '$n * 1000 / .firstTokenMs' <<<"$line")")
done
our_decode=$(printf '%s\n' "${decode[@]}" | median)
our_prefill=$(printf '%s\n' "${prefill[@]}" | median)
our_verify=$(printf '%s\n' "${verify[@]}" | median)

bench_json=$("$llama_bench" -m "$model" -t "$threads" -p 512 -n 128 -r "$runs" -o json 2>/dev/null)
ref_prefill=$(jq -r '.[] | select(.n_prompt > 0) | .avg_ts' <<<"$bench_json")
ref_decode=$(jq -r '.[] | select(.n_gen > 0) | .avg_ts' <<<"$bench_json")

openssl_mbs=()
for _ in $(seq 1 "$runs"); do
  start=$(date +%s%N)
  openssl dgst -sha256 "$model" >/dev/null
  end=$(date +%s%N)
  openssl_mbs+=("$(awk -v s="$size" -v ns=$((end - start)) 'BEGIN {print s / 1e6 / (ns / 1e9)}')")
done
ref_verify=$(printf '%s\n' "${openssl_mbs[@]}" | median)

awk -v od="$our_decode" -v rd="$ref_decode" -v op="$our_prefill" -v rp="$ref_prefill" \
    -v ov="$our_verify" -v rv="$ref_verify" -v t="$threads" -v n="$long_tokens" -v s="$size" 'BEGIN {
  printf "model: %.0f MB, threads %d, prefill prompt %d tokens (llama-bench pp512, tg128)\n", s / 1e6, t, n
  printf "decode   ostrand %8.1f tok/s   llama-bench %8.1f tok/s   ratio %.3f (goal 0.98)\n", od, rd, od / rd
  printf "prefill  ostrand %8.1f tok/s   llama-bench %8.1f tok/s   ratio %.3f (goal 0.95)\n", op, rp, op / rp
  printf "verify   ostrand %8.1f MB/s    openssl     %8.1f MB/s    ratio %.3f (goal 0.95)\n", ov, rv, ov / rv
}'

echo "prefix reuse: second reply of a conversation with a ~1000-token system message" >&2
"$build_dir/bench/ostrand-bench-prefix-reuse" "$model" "$runs" 2>/dev/null
