#!/usr/bin/env bash
# Set-up, build, then render the object's sound through the stand-in host.
# Arguments go to tolvane47-render (default: 5 s to tolvane47.wav).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build
cmake --build build -j"$(nproc)" --target tolvane47-render tolvane47_external
if [ $# -eq 0 ]; then set -- --out tolvane47.wav; fi
build/bin/tolvane47-render "$@"
