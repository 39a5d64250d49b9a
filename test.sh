#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs what is missing, builds, and runs the whole test suite.
#   ./test.sh             normal build in build/
#   ./test.sh --sanitize  AddressSanitizer + UBSan build in build-sanitize/
#   ./test.sh --tsan      ThreadSanitizer build in build-tsan/, the tests that start workers
#                         (signals are left out: the sanitizer delays their delivery)
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps

dir=build
flags=(-DOGVMILL_WERROR=ON -DOGVMILL_TESTS=ON)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-sanitize
  flags+=(-DOGVMILL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
fi

jobs=$(nproc)
if [ "${1:-}" = "--tsan" ]; then
  dir=build-tsan
  flags+=(-DOGVMILL_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" --target ogvmill segment_encoder_test split_e2e_test >/dev/null
  exec ctest --test-dir "$dir" -j "$jobs" --output-on-failure \
    -R '^(SegmentEncoder|ParallelConversion)\.|^Split/JoinedFile\..*/(H264BFrames|BitrateWarmup)$|^Part\.Interrupted' \
    -E 'SizeAndQuality|Interruption'
fi
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" >/dev/null
ctest --test-dir "$dir" -j "$jobs" --output-on-failure
