# Thin wrapper over CMake. `make demo` and `make test` install what they need first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all deps build build-test demo test tsan bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORV_TESTS=OFF
	cmake --build build -j $(JOBS)

build-test: deps
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_SANITIZE=ON \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
	cmake --build build-test -j $(JOBS)

demo: build
	bash scripts/demo.sh

test: build-test
	bash scripts/run-tests.sh build-test
	$(MAKE) --no-print-directory tsan

# The worker pools under ThreadSanitizer, on small synthetic cases.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_TSAN=ON
	cmake --build build-tsan -j $(JOBS) --target tsan-check

# Benchmarks, the program's detection of a set of large photos (wall time,
# cores busy, system time, peak memory) against the detector before tiling
# (BENCH_BASELINE_REV, default 5eff951) run by run, with its keypoints
# compared (BENCH_CPUS=0,1 for two cores), then the photos-to-model road
# against COLMAP (installed when possible; its rows are skipped otherwise).
# See scripts/bench-detect.sh and scripts/bench-road.sh.
bench: deps
	-bash scripts/bench-colmap.sh
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORV_TESTS=OFF -DKORV_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bash scripts/bench.sh build-bench
	bash scripts/bench-detect.sh build-bench
	bash scripts/bench-road.sh build-bench

# libFuzzer through clang; each target runs FUZZ_SECONDS on a copy of its seeds.
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_TESTS=OFF -DKORV_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-test build-tsan build-bench build-fuzz
