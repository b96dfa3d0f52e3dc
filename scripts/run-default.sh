#!/usr/bin/env bash
# Installs what is missing, builds the programs (harvo, harvo-eigs, and
# harvo-mpi when Open MPI is installed) and computes Q and B of the bundled
# horse model into out/horse.q.txt and out/horse.b.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
HARVO_WITH_PYTHON=0 HARVO_WITH_MPI=0 bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target programs
mkdir -p out
./build/harvo data/horse.m out/horse.q.txt out/horse.b.txt
echo "Q and B of data/horse.m are in out/horse.q.txt and out/horse.b.txt"
built=()
for program in build/harvo build/harvo-eigs build/harvo-mpi; do
  [ -x "$program" ] && built+=("$program")
done
echo "programs built: ${built[*]}"
if [ ! -x build/harvo-mpi ]; then
  echo "harvo-mpi needs Open MPI: install it with 'bash scripts/install-deps.sh', then run this script again"
fi
