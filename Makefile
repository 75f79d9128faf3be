# The two commands of the README: `make demo` and `make test`.
PYTHON ?= python3
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# ccache hashes paths relative to the checkout, so a fresh clone elsewhere
# (another worktree, a CI runner) hits the entries of an earlier build.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: setup build test demo test-asan cpp-test py-test fuzz clean check-includes bench bench-build

setup:
	@bash scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$$(command -v $(PYTHON)) $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The WebGPU device tests fail, rather than skip, when this adapter is
# missing (Mesa's software Vulkan, installed by scripts/setup); set it empty
# to let them skip on a machine without it.
REQUIRE_WEBGPU ?= llvmpipe

cpp-test: build
	OSTREL_REQUIRE_WEBGPU=$(REQUIRE_WEBGPU) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

py-test: build
	OSTREL_REQUIRE_WEBGPU=$(REQUIRE_WEBGPU) PYTHONPATH=$(CURDIR)/$(BUILD)/python:$(CURDIR)/$(BUILD)/tests/python $(PYTHON) -m pytest -q tests/python

test: cpp-test py-test

# Areas include only the areas below them (the table is in the script).
check-includes:
	@$(PYTHON) scripts/check_includes

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/quickstart.py
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/forecast_quickstart.py

# AddressSanitizer + UndefinedBehaviorSanitizer build of the C++ tests, with
# leak checks; tests/lsan.supp silences the GPU driver's own leaks.
test-asan: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON -DPython3_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-asan

# The C++ benchmark drivers (bench/cpp/*.cpp) into $(BUILD)/bench, beside the
# module the Python benchmarks import; not part of `make test`.
bench: build
	cmake --build $(BUILD) --target ostrel_bench -j $(JOBS)

# The same drivers in a build of their own, without the tests.
bench-build: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=ON -DPython3_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build build-bench -j $(JOBS)

# Fuzzing: libFuzzer run of the JSON reader (clang 16: clang 14 cannot build
# libstdc++'s std::expected). Not part of `make test`.
FUZZ_SECONDS ?= 120
fuzz: setup
	@command -v clang++-16 >/dev/null || (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null)
	CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DOSTREL_FUZZ=ON -DOSTREL_BUILD_TESTS=OFF -DPython3_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build build-fuzz -j $(JOBS) --target json_fuzz
	mkdir -p build-fuzz/corpus
	build-fuzz/tests/fuzz/json_fuzz -max_total_time=$(FUZZ_SECONDS) -dict=tests/fuzz/json.dict build-fuzz/corpus
	# Mutated saved models of every kind through the artifact readers (g++ ASan/UBSan driver).
	JOBS=$(JOBS) bash tests/fuzz/run_model_fuzz.sh $(FUZZ_SECONDS)
	# Mutated frames and results through the forecast JSON readers (same driver kind).
	JOBS=$(JOBS) bash tests/fuzz/run_forecast_fuzz.sh $(FUZZ_SECONDS)
	# Mutated stored neural panel forecasters through their reader (same driver kind).
	JOBS=$(JOBS) bash tests/fuzz/run_neural_panel_fuzz.sh $(FUZZ_SECONDS)
