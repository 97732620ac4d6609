#!/bin/sh
# Installs what is missing, builds tarvodine and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest.
# clang builds it in about half of g++'s time, and its build carries the fuzz targets' coverage
# instrumentation, so the fuzz targets link the library the other tests run (CMakeLists.txt).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVODINE_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build build/test -j "$(nproc)"
cd build/test
ctest --output-on-failure -j "$(nproc)" "$@"
