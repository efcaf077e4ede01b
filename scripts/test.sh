#!/bin/sh
# Installs dependencies, builds and runs the whole test suite.
# TESSALD_SANITIZE=ON builds with AddressSanitizer + UBSan into build-asan/.
set -e
cd "$(dirname "$0")/.."
sh scripts/deps.sh
SAN=${TESSALD_SANITIZE:-OFF}
BUILD=build; [ "$SAN" = ON ] && BUILD=build-asan
cmake -S . -B "$BUILD" -DTESSALD_SANITIZE="$SAN" -DTESSALD_BENCH=OFF
cmake --build "$BUILD" -j"$(nproc)"
cd "$BUILD" && ctest --output-on-failure -j"$(nproc)" --timeout 600
