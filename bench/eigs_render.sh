#!/usr/bin/env bash
# Eigenvector pictures of a model: harvo, harvo-eigs --ply, then a headless
# render of each OUT.J.ply to OUT.J.png with f3d under a virtual X server
# (Debian packages f3d and xvfb), seen from the side (azimuth 90 degrees).
#   bench/eigs_render.sh [BUILD_DIR] [MODEL] [OUT_DIR]
#   (default: build, data/horse.m, /tmp/harvo-eigs-render)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
model=${2:-$here/../data/horse.m}
out=${3:-/tmp/harvo-eigs-render}
mkdir -p "$out"
name=$(basename "$model" .m)
"$build/harvo" "$model" "$out/q.txt" "$out/b.txt" >"$out/harvo.log"
"$build/harvo-eigs" "$out/q.txt" "$out/b.txt" 10 "$out/$name" --ply "$model"
for ply in "$out/$name".[0-9]*.ply; do
  xvfb-run -a -s "-screen 0 1024x768x24" f3d "$ply" --output "${ply%.ply}.png" \
    --resolution 900,700 --point-size 5 --scalars=RGB --comp=-2 --camera-azimuth-angle 90
  echo "wrote ${ply%.ply}.png"
done
