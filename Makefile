# Set-up, build and test. Every target installs what is missing first and is quick when nothing changed.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
STAMPS := build/.stamps

# ccache keys on paths relative to the checkout, so a clone in another folder still hits the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
export PIP_DISABLE_PIP_VERSION_CHECK := 1
# Mesa's Vulkan drivers complain on stderr when a session has no runtime folder (CI, root shells).
XDG_RUNTIME_DIR ?= /tmp/ferrolinde-runtime-$(shell id -u)
export XDG_RUNTIME_DIR

SOURCES := $(shell find src python tests/cpp fuzz -type f 2>/dev/null) CMakeLists.txt pyproject.toml

.PHONY: all setup system venv cpp python test demo fuzz sanitize bench clean runtime-dir

all: python

system:
	@scripts/setup-system.sh

$(STAMPS)/venv: requirements.txt scripts/setup-venv.sh
	@$(MAKE) --no-print-directory system
	@scripts/setup-venv.sh
	@mkdir -p $(STAMPS) && touch $@

venv: system $(STAMPS)/venv

setup: venv

build/cpp/build.ninja: CMakeLists.txt | venv
	@cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERROLINDE_BUILD_PYTHON=OFF \
	    -DPython3_EXECUTABLE=$(CURDIR)/$(PY) > build/cpp-configure.log 2>&1 \
	    || { mkdir -p build; cat build/cpp-configure.log; exit 1; }

cpp: venv build/cpp/build.ninja
	@ninja -C build/cpp -j $(JOBS) | grep -v '^\[' || true
	@ninja -C build/cpp -j $(JOBS) > /dev/null

$(STAMPS)/python: $(SOURCES) $(STAMPS)/venv
	@echo "building and installing ferrolinde into $(VENV)"
	@$(PY) -m pip install --no-build-isolation --no-deps -q . 
	@touch $@

python: venv $(STAMPS)/python

runtime-dir:
	@mkdir -p $(XDG_RUNTIME_DIR) && chmod 700 $(XDG_RUNTIME_DIR)

test: cpp python runtime-dir
	@cd build/cpp && ctest --output-on-failure -j $(JOBS)
	@$(PY) -m pytest -q tests/python

demo: python runtime-dir
	@$(PY) examples/demo.py

$(STAMPS)/bench-venv: bench/requirements.txt bench/requirements-nodeps.txt $(STAMPS)/venv
	@$(PY) -m pip install -q -r bench/requirements.txt
	@$(PY) -m pip install -q --no-deps -r bench/requirements-nodeps.txt
	@touch $@

bench: python runtime-dir $(STAMPS)/bench-venv
	@$(PY) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build

# The C++ tests and the fuzz replays built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (not part of `make test`). Leaks inside the Vulkan drivers that the
# WebGPU tests load are suppressed (tests/cpp/lsan.supp); every other leak, memory error or
# undefined behaviour fails its test.
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$(CURDIR)/tests/cpp/lsan.supp:print_suppressions=0
sanitize: venv runtime-dir
	@cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	    -DFERROLINDE_SANITIZE=ON -DFERROLINDE_BUILD_PYTHON=OFF -DPython3_EXECUTABLE=$(CURDIR)/$(PY) \
	    > build/sanitize-configure.log 2>&1 || { cat build/sanitize-configure.log; exit 1; }
	@ninja -C build/sanitize -j $(JOBS) | grep -v '^\[' || true
	@ninja -C build/sanitize -j $(JOBS) > /dev/null
	@cd build/sanitize && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# libFuzzer under ASan+UBSan for a bounded time per harness, FUZZ_PARALLEL harnesses at a time
# (FUZZ_HARNESSES: a subset by corpus name); findings land in build/fuzz/findings, logs in
# build/fuzz/logs.
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 1
FUZZ_HARNESSES ?=
fuzz: venv
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	    -DFERROLINDE_FUZZ=ON -DFERROLINDE_BUILD_TESTS=OFF -DFERROLINDE_BUILD_PYTHON=OFF > build/fuzz-configure.log
	@ninja -C build/fuzz -j $(JOBS) fuzz/all
	@fuzz/run_fuzzers.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_HARNESSES)
