#!/usr/bin/env bash
# Fuzzes the ELF reader, the scenario reader and the option parser for a bounded time each,
# starting from the kept corpus. Usage: scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET]
# BUILD_DIR is a sanitizer build made with clang (cmake -DSANITIZE=ON
# -DCMAKE_CXX_COMPILER=clang++). A crash leaves its input in BUILD_DIR/fuzz-crashes/ and
# fails the script: add the input to fuzz/corpus/TARGET/ once fixed, as a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
seconds=${2:-60}
crashes=$build/fuzz-crashes
mkdir -p "$crashes"
# The scenario reader is fuzzed with inputs as long as it accepts, 1 MiB (libFuzzer's
# default of 4,096 bytes never reaches a deeply nested scenario), tried from the start
# (-len_control=0), with a dictionary of its syntax. The others take libFuzzer's length,
# which follows their corpus.
declare -A extra=(
  [elf]=""
  [scenario]="-max_len=1048576 -len_control=0 -dict=fuzz/scenario.dict"
  [options]=""
)
for target in elf scenario options; do
  work=$(mktemp -d)
  # New inputs go to the scratch folder; the kept corpus is only read.
  # shellcheck disable=SC2086
  "$build/bin/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 ${extra[$target]} \
    -artifact_prefix="$crashes/${target}-" -print_final_stats=1 "$work" "fuzz/corpus/$target" 2>&1 |
    grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY)" || true
  rm -rf "$work"
  echo "fuzz: $target: $seconds s"
done
if compgen -G "$crashes/*" >/dev/null; then
  echo "fuzz: crashes found, inputs in $crashes:"; ls "$crashes"; exit 1
fi
