# The two everyday commands:
#   make run    build and run the main job (vornhost demo on the built-in phone)
#   make test   build and run the whole test suite: default, ASan+UBSan and TSan builds
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all bootstrap build run bench test test-default test-asan test-tsan test-x86 fuzz clean

all: build

bootstrap:
	@scripts/bootstrap.sh

build: bootstrap
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

run: build
	build/bin/vornhost demo

# Benchmarks (default build): the USB wire and the serial port end to end.
bench: build
	build/bin/vorn_bench

test: bootstrap test-default test-asan test-tsan

test-default:
	@cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)
	ctest --preset default $(CTEST_ARGS)

test-asan:
	@cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan $(CTEST_ARGS)

test-tsan:
	@cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan $(CTEST_ARGS)

# On demand, not part of `make test`: the 32-bit x86 build of the platform
# and the drivers (VORNbus32 and the serial images), and the driver tests in
# it, run through qemu-i386 (kernels without 32-bit support run them too).
# Its bootstrap adds the i386 architecture, the :i386 libraries and qemu-user.
test-x86:
	@scripts/bootstrap-x86.sh
	@cmake --preset x86 >/dev/null
	cmake --build --preset x86 -j $(JOBS) --target diag_tests bus_tests
	qemu-i386 build-x86/bin/diag_tests
	qemu-i386 build-x86/bin/bus_tests

# On demand, not part of `make test`: the libFuzzer target over the bus
# driver's configuration cut and a child's select-configuration (clang,
# preset fuzz, in build-fuzz), run for FUZZ_SECONDS on a scratch copy of the
# seed corpus; a crashing input is written to build-fuzz/artifacts.
# FUZZ_ARGS adds libFuzzer flags (e.g. "-fork=1 -ignore_crashes=1" to go on
# past a crash).
FUZZ_SECONDS ?= 60
FUZZ_ARGS ?=
fuzz: bootstrap
	@cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target bus_config_fuzz
	@rm -rf build-fuzz/corpus/bus_config && mkdir -p build-fuzz/corpus build-fuzz/artifacts
	@cp -R fuzz/corpus/bus_config build-fuzz/corpus/bus_config
	build-fuzz/bin/bus_config_fuzz -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=build-fuzz/artifacts/ \
		$(FUZZ_ARGS) build-fuzz/corpus/bus_config

clean:
	rm -rf build build-asan build-tsan
