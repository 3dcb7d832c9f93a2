#!/usr/bin/env bash
# Configures and builds the fuzz targets with clang 16 into build-fuzz (or
# OMBIX_FUZZ_BUILD), niced, with OMBIX_JOBS parallel jobs (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OMBIX_FUZZ_BUILD:-build-fuzz}
cxx=${OMBIX_FUZZ_CXX:-clang++-16}
cc=${OMBIX_FUZZ_CC:-clang-16}
cmake -S . -B "$build" -G Ninja -DOMBIX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
nice cmake --build "$build" --target fuzz_targets -j "${OMBIX_JOBS:-4}"
