# The two commands a newcomer needs. Everything else is plain CMake under build/.
JOBS ?= $(shell nproc)
# The tests spend about half their time waiting on their peers (servers, the daemon, the disk),
# so twice as many run at once as there are cores: their waits on real time are ceilings far above
# what that load takes.
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
RELEASE := build/release
TESTING := build/sanitize
FUZZING := build/fuzz
# Seconds each fuzz target runs under `make fuzz`; FUZZ_TARGETS may name a few of them.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
# The daemon keeps its data in the user's own data folder unless ARGS says otherwise.
ARGS ?= --data-dir $(HOME)/.local/share/velkin
# `make test` builds and runs every test. CHECKS=all adds the nets that guard the tree's upkeep
# rather than what the tests check, and which cost a cold build about as much compiling again:
# each file of core/ compiled on its own with the layers it reaches checked, the benchmarks
# compiled with -Werror, the sanitizers' instrumentation of the tests' own code, and the check of
# locals used after their scope. CI runs them (.ci/run); README.md says which net runs where.
CHECKS ?=
ifeq ($(CHECKS),all)
CHECK_OPTIONS := -DVELKIN_CHECK_ALONE=ON -DVELKIN_BENCH=ON -DVELKIN_SANITIZE_CHECK_CODE=ON -DVELKIN_SANITIZE_SCOPES=ON
else ifeq ($(CHECKS),)
CHECK_OPTIONS := -DVELKIN_CHECK_ALONE=OFF -DVELKIN_BENCH=OFF -DVELKIN_SANITIZE_CHECK_CODE=OFF -DVELKIN_SANITIZE_SCOPES=OFF
else
$(error CHECKS is either empty (the tests) or all (the tests and every maintainers' net), not "$(CHECKS)")
endif

.PHONY: run test bench fuzz

# Each target installs only the packages it needs (scripts/install-deps says which).
run:
	./scripts/install-deps run
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=OFF -DVELKIN_BENCH=OFF
	cmake --build $(RELEASE) --target velkin -j $(JOBS)
	./$(RELEASE)/velkin $(ARGS)

test:
	./scripts/install-deps test
	cmake -S . -B $(TESTING) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKIN_SANITIZE=ON $(CHECK_OPTIONS)
	cmake --build $(TESTING) -j $(JOBS)
	cd $(TESTING) && ctest --output-on-failure -j $(TEST_JOBS)

# The end-to-end benchmark: a Release build of the daemon driven through InspIRCd and the
# administrator API. It prints figures; BENCH_ARGS may shrink the run (see bench/README.md).
bench:
	./scripts/install-deps bench
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_TESTS=ON -DVELKIN_BENCH=ON
	cmake --build $(RELEASE) --target velkin MainRoadBench -j $(JOBS)
	./$(RELEASE)/MainRoadBench $(BENCH_ARGS)

# Coverage-guided fuzzing of the parsers of outside input with clang's libFuzzer (see
# fuzz/README.md). Prints per target executions per second, coverage and findings; a finding
# leaves its input under fuzz/crashes/ with the command that replays it.
fuzz:
	./scripts/install-deps fuzz
	cmake -S . -B $(FUZZING) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 \
		-DCMAKE_CXX_COMPILER=clang++-16 -DVELKIN_FUZZ=ON -DVELKIN_TESTS=OFF -DVELKIN_BENCH=OFF
	cmake --build $(FUZZING) --target fuzzers -j $(JOBS)
	./scripts/run-fuzzers $(FUZZING) $(FUZZ_SECONDS) $(FUZZ_TARGETS)
