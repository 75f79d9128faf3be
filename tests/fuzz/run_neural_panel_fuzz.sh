#!/usr/bin/env bash
# Builds the neural panel forecaster fuzz target with g++ and AddressSanitizer/UBSan
# and runs its mutation driver: run_neural_panel_fuzz.sh [seconds] [seed].
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${OSTREL_FUZZ_OUT:-$root/build-fuzz}/neural_panel"
mkdir -p "$out/obj"
flags=(-std=c++23 -ffp-contract=off -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -DOSTREL_STANDALONE_FUZZ -I"$root/src")
srcs=("$root/tests/fuzz/neural_panel_fuzz.cpp" "$root"/src/common/json/*.cpp "$root"/src/common/time/*.cpp
      "$root"/src/common/text/*.cpp "$root/src/common/pool.cpp" "$root/src/common/interrupt.cpp" "$root/src/common/files.cpp"
      "$root/src/common/memory.cpp"
      "$root/src/boosting/error.cpp" "$root"/src/forecast/data/*.cpp "$root/src/forecast/io/records.cpp"
      "$root"/src/forecast/time/*.cpp "$root/src/accelerator/records.cpp" "$root/src/neural/records.cpp"
      "$root/src/neural/error.cpp" "$root/src/neural/forecasting/neural_panel/json.cpp")
running=0
for s in "${srcs[@]}"; do
  o="$out/obj/$(echo "${s#$root/}" | tr / _).o"
  if [[ ! -f "$o" || "$s" -nt "$o" || -n "$(find "$root/src" "$root/tests" -name '*.hpp' -newer "$o" -print -quit)" ]]; then
    g++ "${flags[@]}" -c "$s" -o "$o" &
    if (( ++running >= ${JOBS:-2} )); then wait -n; running=$((running - 1)); fi
  fi
done
wait
g++ -fsanitize=address,undefined "$out"/obj/*.o -lfmt -ltbb -o "$out/neural_panel_fuzz"
ASAN_OPTIONS=detect_leaks=1 "$out/neural_panel_fuzz" "${1:-60}" "${2:-1}"
