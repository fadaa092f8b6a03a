# The two entry points of the README's quick start. Each installs what is
# missing, configures, builds and runs; nothing else needs to be done first.
JOBS ?= $(shell nproc)

.PHONY: deps demo test clean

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

clean:
	rm -rf build
