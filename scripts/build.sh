#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures once, then builds incrementally.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
if [ ! -f "$root/$dir/build.ninja" ]; then
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
fi
cmake --build "$root/$dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
