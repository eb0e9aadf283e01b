#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a fixed time on its seed corpus.
# Usage: fuzz/run.sh BUILD_DIR SECONDS [PARALLEL]
# New inputs and crash artifacts go to BUILD_DIR/work/<target>/, never into the seed
# corpus; each run's execution count is appended to BUILD_DIR/work/<target>/executions.
# Exits nonzero when any target found a crash, a leak, undefined behaviour or a timeout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=$2
parallel=${3:-1}

targets=()
for binary in "$build"/bin/fuzz_*; do
  [[ -x "$binary" ]] && targets+=("$(basename "$binary")")
done
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no fuzz targets in $build/bin" >&2
  exit 1
fi

run_one() {
  local target=$1 work=$build/work/$1
  mkdir -p "$work/new" "$work/artifacts"
  local status=0
  "$build/bin/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -use_value_profile=1 -artifact_prefix="$work/artifacts/" \
    "$work/new" "$root/fuzz/corpus/$target" >"$work/log" 2>&1 || status=$?
  local executions
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  echo "${executions:-0}" >>"$work/executions"
  echo "$status" >"$work/status"
}
export -f run_one
export build root seconds

printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one {}'

failed=0
for target in "${targets[@]}"; do
  work=$build/work/$target
  status=$(cat "$work/status")
  executions=$(tail -n 1 "$work/executions")
  total=$(awk '{ s += $1 } END { print s }' "$work/executions")
  printf 'fuzz: %-20s status %s, %s executions (all runs: %s)\n' \
    "$target" "$status" "$executions" "$total"
  if [[ "$status" != 0 ]]; then
    failed=1
    tail -n 40 "$work/log" >&2
  fi
done
exit "$failed"
