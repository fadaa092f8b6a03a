# The two entry points of the README's quick start. Each installs what is
# missing, configures, builds and runs; nothing else needs to be done first.
# The builds are the presets of CMakePresets.json, so IDEs get the same ones.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Our sources: what the format check and the static analysis look at.
SOURCES = $(shell find src tests tools bench fuzz -name '*.cpp' -o -name '*.hpp')

# Seconds each fuzz target runs in `make fuzz`; `make test` gives each a short
# smoke run (the fuzz build's ctest -L fuzz).
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3

.PHONY: deps demo test test-unit test-e2e test-package test-fuzz format format-check analyse includes tidy cppcheck \
        fuzz fuzz-build clean

deps:
	bash scripts/install-deps.sh

demo: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	bash scripts/demo.sh build/release

# CI runs this, in stages that fail early and cheap first:
# 1. formatting and static analysis (no build needed, only the compile
#    commands); clang-tidy parses every source with clang 16's front end, so
#    code that clang rejects fails here, in the first minutes;
# 2. the optimised g++ build (Release, strict warnings) and its unit tier:
#    the warnings and faults that only show at -O2, before the long builds;
# 3. each compiler builds every source and runs the unit tier: g++ (the
#    sanitised Debug build) and clang (the fuzz build);
# 4. the end-to-end and package tiers and the fuzz replay on the sanitised
#    build, then the other tiers of the Release build (it builds the Debian
#    package);
# 5. a short run of every fuzz target.
test: deps format-check
	cmake --preset test >/dev/null
	$(MAKE) --no-print-directory analyse
	cmake --preset release-check >/dev/null
	cmake --build --preset release-check -j $(JOBS)
	ctest --test-dir build/release-check -L unit -j $(JOBS) --output-on-failure
	cmake --build --preset test -j $(JOBS)
	ctest --preset unit -j $(JOBS)
	$(MAKE) --no-print-directory fuzz-build
	ctest --test-dir build/fuzz -L unit -j $(JOBS) --output-on-failure
	ctest --preset e2e -j $(JOBS)
	ctest --preset package -j $(JOBS)
	ctest --preset fuzz -j $(JOBS)
	ctest --test-dir build/release-check -LE unit -j $(JOBS) --output-on-failure
	ctest --test-dir build/fuzz -L fuzz -j $(JOBS) --output-on-failure

# One tier of the sanitised Debug build: `make test-unit` builds only what
# the unit tier needs and runs it in seconds.
test-unit: deps
	cmake --preset test >/dev/null
	cmake --build --preset test --target unit_tests -j $(JOBS)
	ctest --preset unit -j $(JOBS)

test-e2e test-package test-fuzz: deps
	cmake --preset test >/dev/null
	cmake --build --preset test -j $(JOBS)
	ctest --preset $(@:test-%=%) -j $(JOBS)

format:
	clang-format -i $(SOURCES)

format-check:
	@clang-format --dry-run -Werror $(SOURCES)

# Static analysis: first the include rule of the floors (no build needed),
# then, over the compile commands of the test build (configured, not built:
# the generated headers come from the configure step), clang-tidy with the
# checks of .clang-tidy and cppcheck.
analyse: includes tidy cppcheck

# A file of src/ includes only from its own floor or the ones below it.
includes:
	@bash scripts/check-includes.sh src

# clang-tidy 16 reads libstdc++ 12 as clang 16 does in the fuzz build (see
# the README's Fuzzing section), and ignores the GCC-only warning flags of
# the compile commands. Every source of ours is checked: the tool, the
# stand-in, the tests, the fuzz targets (but for the libFuzzer entry, which
# only the fuzz build compiles).
TIDY = clang-tidy-16
TIDY_SOURCES = $(shell find src tests tools fuzz -name '*.cpp' ! -path fuzz/entry.cpp)
tidy:
	@test -f build/test/compile_commands.json || cmake --preset test >/dev/null
	@printf '%s\n' $(TIDY_SOURCES) | xargs -P $(JOBS) -n 4 $(TIDY) -p build/test --quiet \
	  --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
	  --extra-arg=-Wno-unknown-warning-option 2>&1 | grep -v '^[0-9]* warnings\? generated\.$$' ; \
	  test $${PIPESTATUS[1]} -eq 0

# cppcheck reads the compile commands of the test build (the product, the
# stand-in and the fuzz targets; the tests are gtest macros it cannot parse).
# It does not parse the system headers (libstdc++'s <expected> among them),
# only our own.
#
# A second pass looks for functions of the tool that nothing calls (cppcheck
# runs that check only on one job, and over the product alone: a function
# that only tests or fuzz targets call is dead code too).
cppcheck:
	@test -f build/test/compile_commands.json || cmake --preset test >/dev/null
	cppcheck --project=build/test/compile_commands.json -i build -i tests -i fuzz/replay_test.cpp --enable=warning,performance,portability \
	  --std=c++20 --inline-suppr --suppress=missingIncludeSystem --error-exitcode=1 -q -j $(JOBS) \
	  --template='{file}:{line}: {severity}: {message} [{id}]'
	cppcheck --project=build/test/compile_commands.json -i build -i tests -i fuzz -i tools --enable=unusedFunction \
	  --std=c++20 --inline-suppr --suppress=missingIncludeSystem --error-exitcode=1 -q \
	  --template='{file}:{line}: {severity}: {message} [{id}]'

# The clang build: libFuzzer targets, and every source of the tool and its
# tests compiled by a second compiler (its unit tier runs in `make test`).
fuzz-build: deps
	cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
	      -DMORVALEN_FUZZ=ON -DMORVALEN_BUILD_TESTS=ON -DMORVALEN_FUZZ_SMOKE_SECONDS=$(FUZZ_SMOKE_SECONDS) >/dev/null
	cmake --build build/fuzz -j $(JOBS)

fuzz: fuzz-build
	bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
