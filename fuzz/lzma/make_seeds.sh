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
printf '\001' | cat - "$kernel.unpacked" > "$unpack/unpacked"
