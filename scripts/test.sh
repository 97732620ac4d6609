#!/bin/sh
# Installs what is missing, builds tarvodine and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest.
# clang builds it in about half of g++'s time, and its build carries the fuzz targets' coverage
# instrumentation, so the fuzz targets link the library the other tests run (CMakeLists.txt).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
# A build directory set up for another compiler starts afresh: left to CMake, the switch would
# drop the cache with the other options in it, sanitizers included, and build without them.
if [ -e build/test/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-14$' build/test/CMakeCache.txt; then
    rm -rf build/test/CMakeCache.txt build/test/CMakeFiles
fi
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVODINE_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build build/test -j "$(nproc)"
cd build/test
ctest --output-on-failure -j "$(nproc)" "$@"
