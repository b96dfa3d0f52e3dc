#!/usr/bin/env bash
# Installs the Debian packages harvo needs to build and test, skipping what is
# already there. Safe to run again. Must run as root (or through sudo).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcgal-dev libboost-dev libgmp-dev libmpfr-dev
  # oneTBB: the parallel build of the search structures
  libtbb-dev
  liblapack-dev libblas-dev
  libgtest-dev libbenchmark-dev
  libeigen3-dev libsuitesparse-dev libmetis-dev libstb-dev
  # An optimised BLAS for harvo-eigs's sparse factorisation. harvo's own
  # results do not depend on it: they are computed with its private copy of
  # the reference LAPACK, whichever BLAS the system selects.
  libopenblas0-pthread
)
if [ "${HARVO_WITH_PYTHON:-1}" = 1 ]; then
  packages+=(pybind11-dev python3-dev python3-numpy python3-scipy python3-pytest)
  # pip install . into a venv (tests/pip_install.sh)
  packages+=(python3-venv python3-pip python3-setuptools python3-wheel)
fi
if [ "${HARVO_WITH_MPI:-1}" = 1 ]; then
  packages+=(libopenmpi-dev openmpi-bin)
  # harvo-mpi --eigs: PETSc and SLEPc (Debian 12: 3.18), with MUMPS's
  # distributed Cholesky and hypre's BoomerAMG, which Debian's PETSc uses.
  if [ "${HARVO_WITH_PETSC:-1}" = 1 ]; then
    packages+=(petsc-dev slepc-dev libmumps-dev libhypre-dev)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
