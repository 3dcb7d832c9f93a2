#!/usr/bin/env bash
# Configures and builds the fuzz targets with clang 16 into build-fuzz (or
# OMBIX_FUZZ_BUILD), niced, with OMBIX_JOBS parallel jobs (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OMBIX_FUZZ_BUILD:-build-fuzz}
cxx=${OMBIX_FUZZ_CXX:-clang++-16}
cc=${OMBIX_FUZZ_CC:-clang-16}
# A tree configured for fuzzing already (the sanitizer tree of scripts/test
# is one) keeps its own settings.
if ! grep -qs '^OMBIX_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S . -B "$build" -G Ninja -DOMBIX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
fi
nice cmake --build "$build" --target fuzz_targets -j "${OMBIX_JOBS:-4}"
