#!/usr/bin/env bash
# Answers one prompt with a tiny model made on the spot: it makes a scripted GGUF model
# (it always answers "Hello world"), computes the model's SHA-256 and runs `prompt` with it.
# Run scripts/build.sh first. BUILD_DIR picks another build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

model=$work/hello-world.gguf
# Every token leads to "▁Hello" (15043), then "▁world", then the end of the reply. The
# template mentions ChatML's marker, which llama.cpp recognises as its built-in ChatML format.
template='{% for m in messages %}<|im_start|>{{ m.role }}{{ m.content }}<|im_end|>{% endfor %}'
"$build_dir/ostrand-make-model" scripted "$model" --fallback 15043 --template "text:$template" \
  >/dev/null
sha=$(openssl dgst -sha256 -r "$model" | cut -d' ' -f1)
echo "model: $model" >&2
echo "sha256: $sha" >&2
"$build_dir/ostrand-desktop" --data-dir "$work/data" prompt "$model" --sha256 "$sha" \
  --prompt "Say hello to the world."
