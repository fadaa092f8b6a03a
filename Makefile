# The two entry points of the README's quick start. Each installs what is
# missing, configures, builds and runs; nothing else needs to be done first.
# The builds are the presets of CMakePresets.json, so IDEs get the same ones.
JOBS ?= $(shell nproc)
# Our sources: what the format check and the static analysis look at.
SOURCES = $(shell find src tests tools bench fuzz -name '*.cpp' -o -name '*.hpp')

# Seconds each fuzz target runs in `make fuzz`; `make test` gives each a short smoke run.
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3

.PHONY: deps demo test format format-check analyse fuzz fuzz-build clean

deps:
	bash scripts/install-deps.sh

demo: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	bash scripts/demo.sh build/release

# CI runs this: formatting, the sanitised Debug build with its tests, static
# analysis, the optimised Release build with its tests (some warnings and
# faults only show at -O2), and a short run of every fuzz target.
test: deps format-check
	cmake --preset test >/dev/null
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)
	$(MAKE) --no-print-directory analyse
	cmake --preset release-check >/dev/null
	cmake --build --preset release-check -j $(JOBS)
	ctest --preset release-check -j $(JOBS)
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS)

format:
	clang-format -i $(SOURCES)

format-check:
	@clang-format --dry-run -Werror $(SOURCES)

# cppcheck reads the compile commands of the test build (the product, the
# stand-in and the fuzz targets; the tests are gtest macros it cannot parse).
# It does not parse the system headers (libstdc++'s <expected> among them),
# only our own.
#
# A second pass looks for functions of the tool that nothing calls (cppcheck
# runs that check only on one job, and over the product alone: a function
# that only tests or fuzz targets call is dead code too).
analyse:
	cppcheck --project=build/test/compile_commands.json -i build -i tests -i fuzz/replay_test.cpp --enable=warning,performance,portability \
	  --std=c++20 --inline-suppr --suppress=missingIncludeSystem --error-exitcode=1 -q -j $(JOBS) \
	  --template='{file}:{line}: {severity}: {message} [{id}]'
	cppcheck --project=build/test/compile_commands.json -i build -i tests -i fuzz -i tools --enable=unusedFunction \
	  --std=c++20 --inline-suppr --suppress=missingIncludeSystem --error-exitcode=1 -q \
	  --template='{file}:{line}: {severity}: {message} [{id}]'

fuzz-build: deps
	cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
	      -DMORVALEN_FUZZ=ON -DMORVALEN_BUILD_TESTS=OFF >/dev/null
	cmake --build build/fuzz -j $(JOBS)

fuzz: fuzz-build
	bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
