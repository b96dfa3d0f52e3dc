#!/usr/bin/env bash
# Installs what is missing, builds harvo and computes Q and B of the bundled
# horse model into out/horse.q.txt and out/horse.b.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
HARVO_WITH_PYTHON=0 HARVO_WITH_MPI=0 bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target harvo
mkdir -p out
./build/harvo data/horse.m out/horse.q.txt out/horse.b.txt
echo "Q and B of data/horse.m are in out/horse.q.txt and out/horse.b.txt"
