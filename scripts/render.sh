#!/usr/bin/env bash
# Set-up, build, then render the object's sound through the stand-in host.
# Arguments go to tolvane47-render (default: 5 s to tolvane47.wav), run in
# the folder this script is called from, so a relative --out lands there.
# The set-up and build talk on stderr: stdout holds the render's summary only.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
{
    bash "$root/scripts/setup.sh"
    # A user's build, whose warnings stay warnings (the option's default);
    # scripts/test.sh builds with -Werror in folders of its own.
    cmake -S "$root" -B "$root/build"
    cmake --build "$root/build" -j"$(nproc)" --target tolvane47-render tolvane47_external
} >&2
exec "$root/build/bin/tolvane47-render" "$@"
