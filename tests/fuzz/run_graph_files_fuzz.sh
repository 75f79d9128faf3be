#!/usr/bin/env bash
# Builds the graph model-file fuzz target with g++ and AddressSanitizer/UBSan
# and runs its mutation driver: run_graph_files_fuzz.sh [seconds] [seed].
# Needs a configured build/ (the embedded Metal kernel sources).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${OSTREL_FUZZ_OUT:-$root/build-fuzz}/graph_files"
mkdir -p "$out/obj"
# -include: the CMake build's precompiled header supplies standard headers
# that some sources rely on without naming them.
flags=(-std=c++23 -include algorithm -ffp-contract=off -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -DOSTREL_STANDALONE_FUZZ -I"$root/src" -I"$root/build/generated" -I"$root/third_party/webgpu"
       -I"$root/build/src/accelerator/generated")
srcs=("$root/tests/fuzz/graph_files_fuzz.cpp" "$root"/src/common/json/*.cpp "$root/src/common/files.cpp"
      "$root/src/common/pool.cpp" "$root/src/common/interrupt.cpp" "$root/src/common/memory.cpp"
      "$root"/src/accelerator/*.cpp "$root"/src/accelerator/*/*.cpp
      "$root"/src/graph_st/backend.cpp "$root"/src/graph_st/csr.cpp "$root"/src/graph_st/error.cpp
      "$root"/src/graph_st/io/*.cpp "$root"/src/graph_st/transformer/layout.cpp
      "$root"/src/graph_st/transformer/config.cpp "$root"/src/graph_st/transformer/artifact.cpp
      "$root"/src/graph_st/transformer/shard.cpp "$root"/src/common/siphash.cpp
      "$root"/src/graph_st/delay/delay.cpp "$root"/src/graph_st/standardize.cpp "$root"/src/graph_st/frame.cpp "$root"/src/common/text/white_space.cpp
      "$root"/src/graph_st/window/*.cpp "$root"/src/graph_st/market/records.cpp
      "$root"/src/graph_st/market/model_file.cpp "$root"/src/graph_st/market/views.cpp
      "$root"/src/graph_st/market/lane_stats.cpp "$root"/src/graph_st/market/predict.cpp
      "$root"/src/graph_st/market/heads.cpp)
running=0
for s in "${srcs[@]}"; do
  o="$out/obj/$(echo "${s#$root/}" | tr / _).o"
  if [[ ! -f "$o" || "$s" -nt "$o" || -n "$(find "$root/src" "$root/tests" -name '*.hpp' -newer "$o" -print -quit)" ]]; then
    g++ "${flags[@]}" -c "$s" -o "$o" &
    if (( ++running >= ${JOBS:-2} )); then wait -n; running=$((running - 1)); fi
  fi
done
wait
g++ -fsanitize=address,undefined "$out"/obj/*.o -lfmt -ltbb -ldl -o "$out/graph_files_fuzz"
ASAN_OPTIONS=detect_leaks=1 "$out/graph_files_fuzz" "${1:-60}" "${2:-1}"
