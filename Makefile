# keldra: build, run and test. Every target installs missing system packages first.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build demo run test bench sanitize fuzz tsan deb clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: | deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >&2

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# A short session of keldra against keldra-local on a temporary data folder and HOME.
demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target keldra keldra-local >&2
	@scripts/demo.sh $(BUILD_DIR)

# Build output goes to standard error so keldra's own output can be piped.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target keldra >&2
	@$(BUILD_DIR)/cli/keldra $(ARGS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kl_bench_tools
	@bench/run.sh $(BUILD_DIR)

# The Debian package (build/package/keldra_<version>_<arch>.deb), checked
# before it is reported: control fields, contents, dependencies, and the
# program, pages and completion unpacked into a scratch root.
deb: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target keldra reference debian-changelog
	@cd $(BUILD_DIR) && cpack -G DEB >&2
	@deb=$$(ls -t $(BUILD_DIR)/package/keldra_*.deb | head -n 1) && \
	  tests/packaging/check_deb.sh "$$deb" $(BUILD_DIR) . && echo "$$deb"

# Tests under AddressSanitizer and UBSan, in their own build tree.
sanitize:
	@$(MAKE) --no-print-directory test BUILD_DIR=build-asan CMAKE_FLAGS="-DKELDRA_SANITIZE=ON -DKELDRA_BENCH=OFF"

# Every fuzz target for FUZZ_SECONDS seconds (default 60) with libFuzzer,
# clang 19 and the sanitizers, in build-fuzz/; fails on any finding.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps.sh fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/fuzz.sh

# The suites that run threads, under ThreadSanitizer, in their own build tree
# (not part of `make test`: it builds everything those suites need again).
tsan: deps
	@scripts/tsan.sh build-tsan $(JOBS)

clean:
	@rm -rf $(BUILD_DIR) build-asan build-fuzz build-tsan
