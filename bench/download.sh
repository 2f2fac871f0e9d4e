#!/usr/bin/env bash
# Speed and peak memory of `download` against the same work done by curl and openssl: a file
# of SIZE_MIB (default 1024) MiB from the fake storage on 127.0.0.1, written to disk, synced,
# and hashed twice (the program hashes the .part before the commit and the final file once
# more before it prints its result). Build with -DOSTRAND_TESTS=ON first (the file host is the
# tests' fake service). BUILD_DIR picks another build directory; RUNS the rounds (default 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}
storage_bin=$build_dir/bench/ostrand-bench-download-storage

mkdir -p "$build_dir/bench"
chmod 700 "$build_dir/bench"
source_file=$build_dir/bench/bench-download-${size_mib}m.bin
if [[ ! -f $source_file ]]; then
  echo "making $source_file ..." >&2
  head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$source_file.tmp"
  mv "$source_file.tmp" "$source_file"
fi
cat "$source_file" >/dev/null  # into the page cache, for both pipelines alike
sha=$(openssl dgst -sha256 -r "$source_file" | cut -d' ' -f1)
work=$(mktemp -d -p "$build_dir/bench")
chmod 700 "$work"

# The file host runs until its standard input closes.
coproc storage { "$storage_bin" "$source_file" "$sha"; }
trap 'exec {storage[1]}>&-; wait; rm -rf "$work"' EXIT
read -r proxy_line <&"${storage[0]}"
read -r ca_line <&"${storage[0]}"
read -r url_line <&"${storage[0]}"
export "${proxy_line?}" "${ca_line?}"
url=${url_line#URL=}
# Nothing else may pick a proxy or reach beyond loopback.
unset http_proxy HTTP_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY https_proxy SSL_CERT_DIR

seconds() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b - a) / 1e9}'; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ours=() theirs=() rss=()
for _ in $(seq 1 "$runs"); do
  rm -rf "$work/data" "$work/curl.out"
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/rss" \
    "$build_dir/ostrand-desktop" --data-dir "$work/data" download bench/big >"$work/line" \
    2>"$work/err"
  end=$(date +%s%N)
  ours+=("$(seconds "$start" "$end")")
  rss+=("$(tail -n 1 "$work/rss")")
  grep -q '"sha256"' "$work/line" || { cat "$work/err" >&2; exit 1; }

  start=$(date +%s%N)
  curl -s --noproxy '*' -o "$work/curl.out" "$url"
  sync "$work/curl.out"
  openssl dgst -sha256 -r "$work/curl.out" >/dev/null
  openssl dgst -sha256 -r "$work/curl.out" >/dev/null
  end=$(date +%s%N)
  theirs+=("$(seconds "$start" "$end")")
done
rm -rf "$work/data" "$work/curl.out"

ours_s=$(printf '%s\n' "${ours[@]}" | median)
theirs_s=$(printf '%s\n' "${theirs[@]}" | median)
rss_kib=$(printf '%s\n' "${rss[@]}" | sort -g | tail -n 1)
echo "file: ${size_mib} MiB; runs: $runs (medians)"
echo "download:           ${ours_s} s  (runs: ${ours[*]})"
echo "curl+sync+2x hash:  ${theirs_s} s  (runs: ${theirs[*]})"
awk -v o="$ours_s" -v t="$theirs_s" 'BEGIN {printf "speed ratio (curl pipeline time / download time): %.3f\n", t / o}'
echo "download peak RSS: ${rss_kib} KiB"
