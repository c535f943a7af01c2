#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test: the
# whole suite on the normal build, then the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer. A test that skips itself
# fails the run (ctest alone counts a skip as a pass), except the sanitizer
# run's known skips in tests/sanitizer_known_skips.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "note: the drive, mount and loop-device tests need root; run as root (sudo $0), or they skip and the run fails" >&2
fi
scripts/install-deps.sh --tests

# No test ever leaves this machine.
export VELNO_WEB_ROOT=${VELNO_WEB_ROOT:-http://127.0.0.1:9}
export VELNO_PING_HOST=${VELNO_PING_HOST:-127.0.0.1}

jobs=$(nproc)
# CI builds with warnings as errors (the README's build command does not).
scripts/build.sh -DVELNO_WERROR=ON
# Every function of the root job's libraries that reaches the file system by a
# path has its reason (read from the objects just built).
scripts/check-path-calls.py --build build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600 --output-junit junit.xml)
scripts/check-skips.py build/junit.xml

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELNO_SANITIZE=ON -DVELNO_BUILD_GUI=OFF \
  -DVELNO_BUILD_KESTRUN=OFF -DVELNO_BUILD_PROGRAM_FOLDER=OFF -DVELNO_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" --timeout 600 -LE "slow|e2e|qemu" \
  --output-junit junit.xml)
scripts/check-skips.py build-asan/junit.xml tests/sanitizer_known_skips.txt
