# The two commands a newcomer needs. Everything else is plain CMake under build/.
JOBS ?= $(shell nproc)
RELEASE := build/release
TESTING := build/sanitize
# The daemon keeps its data in the user's own data folder unless ARGS says otherwise.
ARGS ?= --data-dir $(HOME)/.local/share/velkin

.PHONY: run test bench

run:
	./scripts/install-deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE) --target velkin -j $(JOBS)
	./$(RELEASE)/velkin $(ARGS)

test:
	./scripts/install-deps
	cmake -S . -B $(TESTING) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKIN_SANITIZE=ON
	cmake --build $(TESTING) -j $(JOBS)
	cd $(TESTING) && ctest --output-on-failure -j $(JOBS)

# The end-to-end benchmark: a Release build of the daemon driven through InspIRCd and the
# administrator API. It prints figures; BENCH_ARGS may shrink the run (see bench/README.md).
bench:
	./scripts/install-deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_BENCH=ON
	cmake --build $(RELEASE) --target velkin MainRoadBench -j $(JOBS)
	./$(RELEASE)/MainRoadBench $(BENCH_ARGS)
