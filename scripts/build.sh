#!/usr/bin/env bash
# Configures and builds into a build folder: scripts/build.sh [folder] [cmake options...]
# VANTREL_WERROR=ON in the environment makes the project's warnings errors, as
# in CI; unset, they are warnings.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}; shift || true
cmake -S "$here" -B "$here/$dir" -G Ninja -DVANTREL_WERROR="${VANTREL_WERROR:-OFF}" "$@" >/dev/null
cmake --build "$here/$dir" -j "$(nproc)"
