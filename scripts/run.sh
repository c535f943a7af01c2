#!/usr/bin/env bash
# Installs what VELNO needs, builds it and starts it from its program folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DVELNO_BUILD_TESTS=OFF -DVELNO_BUILD_BENCH=OFF
exec ./velno "$@"
