#!/usr/bin/env bash
# Installs what the build needs, where it is missing (Debian; needs root).
# clang, libclang-rt-dev and llvm are the release's default LLVM, so the
# sanitizer and fuzzer runtimes match the compiler; llvm brings
# llvm-symbolizer, which the Clang sanitizers name functions with
# (tests/tsan.supp matches by name).
set -euo pipefail

packages=(cmake g++ pkg-config clang libclang-rt-dev llvm libgtest-dev libbenchmark-dev
          faust-common libsndfile1-dev nlohmann-json3-dev valgrind)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
