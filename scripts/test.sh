#!/usr/bin/env bash
# Set-up, build and every test: the plain build, then the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer; then the two-thread
# stress test under ThreadSanitizer, a minute of fuzzed messages, and the
# churn tests under valgrind.
# Every build here has a folder of its own, with -Werror: build/ is the
# user's, made by scripts/render.sh without it, and running one script after
# the other would otherwise rebuild everything each time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build-strict -DTOLVANE_WERROR=ON
cmake --build build-strict -j"$jobs"
ctest --test-dir build-strict --output-on-failure -j"$jobs"

cmake -S . -B build-sanitize -DTOLVANE_WERROR=ON -DTOLVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
    -DCMAKE_C_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs"

# ThreadSanitizer (Clang), the two-thread stress test alone, for a few
# seconds. Races inside the Faust architecture are listed in tests/tsan.supp,
# named relative to this folder: the option list splits at spaces, and the
# folder's path may hold some.
tsan="-fsanitize=thread -O1 -fno-omit-frame-pointer"
cmake -S . -B build-tsan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_WERROR=ON \
    -DTOLVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$tsan" -DCMAKE_C_FLAGS="$tsan"
cmake --build build-tsan -j"$jobs" --target validation_stress_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=tests/tsan.supp" TOLVANE_STRESS_SECONDS=5 \
    build-tsan/bin/validation_stress_tests

# libFuzzer (Clang, with AddressSanitizer and UndefinedBehaviorSanitizer):
# a minute of message text grown from the seed corpus. New inputs go to
# build-fuzz/corpus, a failing one to build-fuzz/.
fuzz="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_WERROR=ON \
    -DTOLVANE_BENCH=OFF -DTOLVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$fuzz" -DCMAKE_C_FLAGS="$fuzz"
cmake --build build-fuzz -j"$jobs" --target message_fuzzer
mkdir -p build-fuzz/corpus
if ! build-fuzz/bin/message_fuzzer -max_total_time=60 -timeout=10 -print_final_stats=1 \
        -artifact_prefix=build-fuzz/ -dict=tests/fuzz/messages.dict build-fuzz/corpus tests/fuzz/corpus \
        > build-fuzz/fuzz.log 2>&1; then
    tail -n 80 build-fuzz/fuzz.log
    exit 1
fi
# The exit status is the verdict; the summary is only shown, whatever
# libFuzzer's wording.
grep -E '^Done|stat::number_of_executed_units' build-fuzz/fuzz.log || true

# valgrind memcheck over the churn tests (the plain strict build): nothing
# leaks and nothing uninitialised is read.
valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    build-strict/bin/validation_churn_tests
