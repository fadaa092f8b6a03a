# The two entry points of the README's quick start. Each installs what is
# missing, configures, builds and runs; nothing else needs to be done first.
JOBS ?= $(shell nproc)

# Seconds each fuzz target runs in `make fuzz`; `make test` gives each a short smoke run.
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3

.PHONY: deps demo test fuzz fuzz-build clean

deps:
	bash scripts/install-deps.sh

demo: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DMORVALEN_BUILD_TESTS=OFF >/dev/null
	cmake --build build/release -j $(JOBS)
	bash scripts/demo.sh build/release

test: deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DMORVALEN_SANITIZE=ON >/dev/null
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS)

fuzz-build: deps
	cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
	      -DMORVALEN_FUZZ=ON -DMORVALEN_BUILD_TESTS=OFF >/dev/null
	cmake --build build/fuzz -j $(JOBS)

fuzz: fuzz-build
	bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
