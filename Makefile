# The two entry points of the README's quick start. Each installs what is
# missing, configures, builds and runs; nothing else needs to be done first.
# The builds are the presets of CMakePresets.json, so IDEs get the same ones.
JOBS ?= $(shell nproc)
# Our sources: what the format check and the static analysis look at.
SOURCES = $(shell find src tests tools bench -name '*.cpp' -o -name '*.hpp')

.PHONY: deps demo test format format-check analyse clean

deps:
	bash scripts/install-deps.sh

demo: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	bash scripts/demo.sh build/release

# CI runs this: formatting, the sanitised Debug build with its tests, static
# analysis, and the optimised Release build with its tests (some warnings and
# faults only show at -O2).
test: deps format-check
	cmake --preset test >/dev/null
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)
	$(MAKE) --no-print-directory analyse
	cmake --preset release-check >/dev/null
	cmake --build --preset release-check -j $(JOBS)
	ctest --preset release-check -j $(JOBS)

format:
	clang-format -i $(SOURCES)

format-check:
	@clang-format --dry-run -Werror $(SOURCES)

# cppcheck reads the compile commands of the test build (the product and the
# stand-in; the tests are gtest macros it cannot parse). It does not parse the
# system headers (libstdc++'s <expected> among them), only our own.
analyse:
	cppcheck --project=build/test/compile_commands.json -i build -i tests --enable=warning,performance,portability \
	  --std=c++20 --inline-suppr --suppress=missingIncludeSystem --error-exitcode=1 -q -j $(JOBS) \
	  --template='{file}:{line}: {severity}: {message} [{id}]'

clean:
	rm -rf build
