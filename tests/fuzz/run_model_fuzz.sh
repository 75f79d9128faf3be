#!/usr/bin/env bash
# Builds the model-file fuzz target with g++ and AddressSanitizer/UBSan and
# runs its mutation driver: run_model_fuzz.sh [seconds] [seed].
# Needs a configured build/ (the embedded WebGPU kernel sources).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${OSTREL_FUZZ_OUT:-$root/build-fuzz}"
mkdir -p "$out/obj"
# -include: the CMake build's precompiled header supplies standard headers
# that some sources rely on without naming them. The WebGPU kernel sources
# come from a configured build/.
flags=(-std=c++23 -include algorithm -ffp-contract=off -O1 -g -fsanitize=address,undefined
       -fno-sanitize-recover=undefined -DOSTREL_STANDALONE_FUZZ -I"$root/src" -I"$root/third_party/webgpu"
       -I"$root/build/src/accelerator/generated")
srcs=("$root/tests/fuzz/model_fuzz.cpp" "$root/tests/cpp/boosting/artifact_fixtures.cpp"
      "$root"/src/common/json/*.cpp "$root/src/common/files.cpp" "$root/src/common/pool.cpp"
      "$root"/src/boosting/artifacts/*.cpp "$root"/src/boosting/io/*.cpp "$root/src/boosting/error.cpp"
      "$root"/src/boosting/tree/*.cpp "$root"/src/boosting/linear/*.cpp "$root"/src/boosting/data/*.cpp
      "$root"/src/neural/error.cpp "$root"/src/neural/graph/*.cpp "$root"/src/common/interrupt.cpp
      "$root"/src/common/memory.cpp "$root"/src/accelerator/*.cpp "$root"/src/accelerator/cpu/*.cpp
      "$root"/src/accelerator/metal/*.cpp "$root"/src/accelerator/webgpu/*.cpp
      "$root"/src/neural/standalone/*.cpp "$root"/src/neural/embedding/*.cpp "$root/src/common/sha256.cpp")
# The standalone graph models train and run the booster: the rest of the
# boosting library joins.
while IFS= read -r s; do
  [[ " ${srcs[*]} " == *" $s "* ]] || srcs+=("$s")
done < <(find "$root/src/boosting" -name '*.cpp' | sort)
# The accelerator embeds its Metal kernel sources at build time.
for k in "$root"/src/accelerator/metal/kernels/*.metal; do
  inc="$out/generated/accelerator/metal/kernels/$(basename "$k").inc"
  [[ -f "$inc" && "$inc" -nt "$k" ]] || cmake -DINPUT="$k" -DOUTPUT="$inc" -P "$root/src/accelerator/metal/embed.cmake"
done
flags+=(-I"$out/generated")
running=0
for s in "${srcs[@]}"; do
  o="$out/obj/$(echo "${s#$root/}" | tr / _).o"
  # Rebuilt when the source or any header is newer than the object.
  if [[ ! -f "$o" || "$s" -nt "$o" || -n "$(find "$root/src" "$root/tests" -name '*.hpp' -newer "$o" -print -quit)" ]]; then
    g++ "${flags[@]}" -c "$s" -o "$o" &
    if (( ++running >= ${JOBS:-3} )); then wait -n; running=$((running - 1)); fi
  fi
done
wait
objs=("$out"/obj/*.o)
g++ -fsanitize=address,undefined "${objs[@]}" -lfmt -ltbb -ldl -lcrypto -o "$out/model_fuzz"
ASAN_OPTIONS=detect_leaks=1 "$out/model_fuzz" "${1:-60}" "${2:-1}"
