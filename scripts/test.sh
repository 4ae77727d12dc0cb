#!/usr/bin/env bash
# Builds Kestro and runs every test, stage by stage, and prints a table of the stages'
# times at the end (also when a stage fails):
#   main build (warnings as errors) and all its tests, the Windows tests under Wine
#   included; clang-tidy over src/; the Debian package check;
#   AddressSanitizer/UndefinedBehaviorSanitizer build and its tests, then the soak;
#   ThreadSanitizer build of the tests that run threads, and those tests;
#   every fuzz target for a bounded time.
# Knobs: KESTRO_TEST_JOBS (tests run side by side in the main stage, default 4; the
# sanitizer stages take fewer, their tests need more of the CPU), KESTRO_FUZZ_SECONDS (30),
# KESTRO_SOAK_SECONDS (90), KESTRO_STRESS_SECONDS (15).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# ---- stage clock ------------------------------------------------------------------------
stage_names=()
stage_secs=()
stage_started=0
stage_current=""
script_started=$(date +%s)

stage_end() {
    [[ -n $stage_current ]] || return 0
    stage_names+=("$stage_current")
    stage_secs+=($(($(date +%s) - stage_started)))
    stage_current=""
}
stage() {
    stage_end
    stage_current=$1
    stage_started=$(date +%s)
    echo "== $1"
}
print_stage_table() {
    local status=$?
    local failed=$stage_current
    stage_end
    echo
    echo "== stage times"
    printf '%-78s %8s\n' "stage" "seconds"
    local i
    for i in "${!stage_names[@]}"; do
        printf '%-78s %8d\n' "${stage_names[$i]}" "${stage_secs[$i]}"
    done
    printf '%-78s %8d\n' "total" $(($(date +%s) - script_started))
    if [[ $status -ne 0 ]]; then echo "failed in stage: ${failed:-?} (exit $status)"; fi
}
trap print_stage_table EXIT

# ---- set-up -----------------------------------------------------------------------------
stage "install dependencies"
scripts/install-deps.sh

jobs=$(nproc)
test_jobs=${KESTRO_TEST_JOBS:-4}
asan_jobs=$(((test_jobs * 3 + 3) / 4))
tsan_jobs=$(((test_jobs + 1) / 2))
common=(-G Ninja -DKESTRO_WERROR=ON)
# A compiler cache where one is installed; paths are hashed relative to the checkout, so a
# clone in another folder reuses what an earlier build of the same sources compiled.
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
    common+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
export KESTRO_STRESS_SECONDS=${KESTRO_STRESS_SECONDS:-15}
ctest_args=(--output-on-failure)

# Run once, in the main build: the export and import on the real clock (two minutes of
# the protocol's own waits; the same code runs on virtual time in every build).
main_only='^TransferSession\.ExportAndImportOnTheRealClock$'
# Not run under ThreadSanitizer: tests that start no thread of the library (the
# simulator on its own, the tool's argument checks, the export table and its generator,
# the Windows tests, which run their own cross build).
no_threads='^(sim\.|cli\.|panel\.|example\.|python\.|kestro_export|kestro_linux_exports|windows\.|ExportTable|can\.interop\.)'

# ---- main build ------------------------------------------------------------------------
stage "main build"
cmake -S . -B build/ci "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_BUILD_BENCH=ON \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build build/ci -j"$jobs"

stage "main tests (Windows under Wine included)"
ctest --test-dir build/ci "${ctest_args[@]}" -j"$test_jobs" --timeout 900

stage "clang-tidy over src/"
run-clang-tidy -quiet -p build/ci -j"$jobs" "^$root/src/" >build/ci/clang-tidy.log 2>&1 ||
    { grep -E 'warning:|error:' build/ci/clang-tidy.log | head -50; exit 1; }
echo "clang-tidy: no finding ($(grep -c '"file"' build/ci/compile_commands.json) units in the database)"

stage "package: build, install into a scratch root, run kestro demo and the examples"
scripts/package-check.sh build/ci

# ---- AddressSanitizer and UndefinedBehaviorSanitizer --------------------------------------
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
stage "build: address,undefined"
cmake -S . -B build/asan "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=address,undefined \
      -DKESTRO_WINDOWS_TESTS=OFF -DKESTRO_BUILD_BENCH=ON >/dev/null
cmake --build build/asan -j"$jobs"

stage "tests: address,undefined"
ctest --test-dir build/asan "${ctest_args[@]}" -j"$asan_jobs" --timeout 600 -E "$main_only"

# A simulator session under load: fails on a wrong value, a lost notification, a broken
# trace line, a leak, or growth of descriptors, threads or memory.
stage "soak (address,undefined)"
build/asan/bench/kestro_soak "${KESTRO_SOAK_SECONDS:-90}" 45

# ---- ThreadSanitizer ------------------------------------------------------------------------
stage "build: thread"
cmake -S . -B build/tsan "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=thread \
      -DKESTRO_WINDOWS_TESTS=OFF >/dev/null
cmake --build build/tsan -j"$jobs"

stage "tests: thread"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan "${ctest_args[@]}" -j"$tsan_jobs" --timeout 600 -E "$main_only|$no_threads"

# ---- fuzzing ---------------------------------------------------------------------------------
# Each target runs on a scratch copy of its seed corpus (fuzz/corpus/<target>/), so the
# repository's corpus is not changed by the run. scripts/fuzz-long.sh does the long run.
stage "build: fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build/fuzz "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DKESTRO_FUZZ=ON \
      -DKESTRO_BUILD_TESTS=OFF -DKESTRO_BUILD_TOOLS=OFF >/dev/null
cmake --build build/fuzz -j"$jobs"

stage "fuzz: each target ${KESTRO_FUZZ_SECONDS:-30} s, $jobs at a time"
# One target per core: each is a single process on a time budget, so running them side by
# side takes the same CPU time per target in less wall time.
fuzz_one() {
    local target=$1 scratch log status=0
    scratch=$(mktemp -d)
    cp fuzz/corpus/"$target"/* "$scratch"/
    log="build/fuzz/$target.log"
    build/fuzz/fuzz/"$target" -max_total_time="${KESTRO_FUZZ_SECONDS:-30}" -print_final_stats=1 \
        "$scratch" >"$log" 2>&1 || status=$?
    rm -rf "$scratch"
    return $status
}
fuzz_targets=()
for corpus in fuzz/corpus/*/; do fuzz_targets+=("$(basename "$corpus")"); done
fuzz_failed=()
for ((i = 0; i < ${#fuzz_targets[@]}; i += jobs)); do
    batch=("${fuzz_targets[@]:i:jobs}")
    pids=()
    for target in "${batch[@]}"; do
        fuzz_one "$target" &
        pids+=($!)
    done
    for j in "${!batch[@]}"; do
        target=${batch[$j]}
        if wait "${pids[$j]}"; then
            printf '%-26s %s\n' "$target" "$(grep -E '^stat::number_of_executed_units' "build/fuzz/$target.log" | tr -s ' ')"
        else
            tail -n 60 "build/fuzz/$target.log"
            fuzz_failed+=("$target")
        fi
    done
done
if ((${#fuzz_failed[@]})); then
    echo "fuzz targets with a finding: ${fuzz_failed[*]} (logs above and in build/fuzz/, reproducers in the working directory)"
    exit 1
fi
stage_end
