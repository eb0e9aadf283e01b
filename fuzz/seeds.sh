#!/usr/bin/env bash
# Refreshes a seed corpus from a folder of fuzzer finds: keeps, for every outcome label
# the target tallies (RYM_FUZZ_STATS), the smallest input that reaches it, and the three
# largest finds of at most 512 bytes, which usually build the richest values.
# Usage: fuzz/seeds.sh BUILD_DIR TARGET FINDS_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=$(cd "$1" && pwd)/bin/$2
finds=$3
corpus=$root/fuzz/corpus/$2
if [[ ! -x "$binary" || ! -d "$finds" ]]; then
  echo "seeds: need the target $binary and a folder of finds $finds" >&2
  exit 2
fi

declare -A best best_size
while IFS= read -r -d '' file; do
  size=$(stat -c %s "$file")
  while IFS= read -r label; do
    if [[ -z "${best[$label]+set}" || $size -lt ${best_size[$label]} ]]; then
      best[$label]=$file
      best_size[$label]=$size
    fi
  done < <(RYM_FUZZ_STATS=1 "$binary" -runs=0 "$file" 2>&1 >/dev/null |
           sed -n 's/^tally \(.*[^ ]\) \{1,\}[0-9]\{1,\}$/\1/p')
done < <(find "$finds" -type f -print0)

if [[ ${#best[@]} -eq 0 ]]; then
  echo "seeds: no input of $finds reached a tallied outcome; corpus left as it is" >&2
  exit 1
fi
# Built aside and swapped in at the end, so that an interrupted run leaves the old seeds.
fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
for label in "${!best[@]}"; do
  file=${best[$label]}
  cp "$file" "$fresh/$(sha1sum "$file" | cut -c1-16)"
  echo "seed: $label <- $(basename "$file") (${best_size[$label]} bytes)"
done
find "$finds" -type f -size -513c -printf '%s %p\n' | sort -rn | head -n 3 |
  while read -r size file; do
    cp "$file" "$fresh/$(sha1sum "$file" | cut -c1-16)"
    echo "seed: large <- $(basename "$file") ($size bytes)"
  done
rm -rf "$corpus"
mkdir -p "$corpus"
cp "$fresh"/* "$corpus"/
