#!/usr/bin/env bash
# ./test.sh: installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-test/, and runs every test with CTest.
# ./test.sh -R <regex> runs only the matching tests.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/scripts/bootstrap"
# Line tables (-g1) are all a sanitizer report needs, and they halve what the compiler and the
# linker write.
if [ ! -f "$here/build-test/build.ninja" ]; then
  cmake -S "$here" -B "$here/build-test" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARN_SANITIZE=ON \
    -DVARN_CRASH_POINTS=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
fi
cmake --build "$here/build-test"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
cd "$here/build-test"
# A test that hangs fails by name after half an hour instead of holding the whole run until its
# own limit; the slowest test takes a third of that on two loaded cores.
ctest --output-on-failure --timeout 1800 -j "$(nproc)" "$@"
