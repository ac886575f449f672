#!/usr/bin/env bash
# The main job on a simulated camera: usage for now; grows with the tools.
set -euo pipefail
bin=$1
unit=$(mktemp -d /tmp/camera.XXXXXX)
trap 'rm -rf "$unit"' EXIT
export SIM_ROOT=$unit
"$bin/update/update-sim" --help || true
