#!/bin/sh
# Seeds for the LZMA fuzz targets: real streams made by xz, and the unpacking test's small kernel
# (already built and packed by the caller) behind the harness's mode byte.
#   make_seeds.sh <repo root> <decode seed dir> <unpack seed dir> <small kernel prefix>
set -eu
root=$1 decode=$2 unpack=$3 kernel=$4
image="--format=lzma --lzma1=preset=9e,lc=3,lp=0,pb=2,dict=64MiB"
mkdir -p "$decode" "$unpack"
head -c 3000 "$root/decompressor/lzma_decoder.cpp" | xz $image > "$decode/text.lzma"
head -c 5000 "$(command -v xz)" | xz $image > "$decode/binary.lzma"
head -c 2000 "$root/README.md" | xz --format=lzma --lzma1=preset=1,lc=0,lp=2,pb=0 > "$decode/lc0_lp2_pb0.lzma"
printf '' | xz $image > "$decode/empty.lzma"
printf '\000' | cat - "$kernel.packed" > "$unpack/packed"
# The same kernel whose stream ends at half its length, trailer and sizes unchanged.
half=$(( $(wc -c < "$kernel.unpacked") / 2 ))
{ printf '\000'; head -c "$half" "$kernel.unpacked" | xz $image; tail -c 4 "$kernel.packed"; } > "$unpack/packed_ending_early"
printf '\001' | cat - "$kernel.unpacked" > "$unpack/unpacked"
