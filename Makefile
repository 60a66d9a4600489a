# Front door of the project: `make run` and `make test` install what is missing, build and go.
BUILD      ?= build
GENERATOR  ?= Ninja
# What the door needs to build (make run), then what the tests, benchmarks and fuzzers call too.
DOOR_PACKAGES := make cmake ninja-build g++ pkg-config libncurses-dev libtelnet-dev zlib1g-dev
PACKAGES      := $(DOOR_PACKAGES) clang libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev \
                 tmux socat telnet python3 python3-pyte groff-base systemd util-linux iproute2 \
                 glusterfs-server glusterfs-client
JOBS       ?= $(shell nproc)

PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: deps deps-door door build run test test-fresh test-unit test-load test-asan test-tsan test-fuzz fuzz fuzz-build bench clean install

# Installs the packages of $(1) that are missing when root; otherwise says the one command to run.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing || \
	    { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing; }; \
	  else \
	    echo "Missing packages. Run:"; \
	    if command -v sudo >/dev/null 2>&1; then echo "  sudo apt-get install -y$$missing"; \
	    else echo "  su -c 'apt-get install -y$$missing'"; fi; \
	    exit 1; \
	  fi; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

deps-door:
	$(call install_missing,$(DOOR_PACKAGES))

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The door alone, for make run: its first screen comes as soon as it is linked.
door: deps-door $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target ecla

# Everything. A build first configured by make run, before the test packages were there, is
# configured again to take in the tests.
build: deps $(BUILD)/build.ninja
	@grep -q '^ECLA_TESTS_CONFIGURED:INTERNAL=ON' $(BUILD)/CMakeCache.txt || cmake $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

run: door
	rm -rf $(BUILD)/node && cp -r examples $(BUILD)/node
	cd $(BUILD)/node && ../ecla /L

# Installs into $(DESTDIR)$(PREFIX): bin/ecla (stripped), share/man/man1/ecla.1, share/doc/ecla/.
# Only the door is built for it, with the door's packages alone; the build's own configuration
# stays as it is: the prefix is given to this install alone.
install: door
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX) --strip

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE load

# A new machine: a minimal Debian root made with debootstrap (as root), make run in it until the
# name prompt (the seconds are printed), then the package list checked there. Takes minutes.
test-fresh: build
	cd $(BUILD) && ECLA_TEST_FRESH=1 JOBS=$(JOBS) ctest --verbose -L fresh

# Kills during saves, concurrent saves, full and read-only disks, floods and stalls, one at a time.
test-load: build
	cd $(BUILD) && ctest --output-on-failure -L load

# The unit suite and the end-to-end suite against an address- and undefined-behaviour-sanitized
# build; every sanitizer report, the door's included, is written under sanitizer-reports and fails the run.
ASAN_REPORTS = $(abspath $(BUILD)-asan)/sanitizer-reports
test-asan: deps
	cmake -S . -B $(BUILD)-asan -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DECLA_SANITIZE=asan -DECLA_E2E=ON
	cmake --build $(BUILD)-asan -j $(JOBS) --target ecla ecla_tests
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(BUILD)-asan/ecla_tests
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1:log_path=$(ASAN_REPORTS)/asan \
	  UBSAN_OPTIONS=print_stacktrace=1:log_path=$(ASAN_REPORTS)/ubsan \
	  ctest -L e2e --output-on-failure -j $(JOBS)
	@if [ -n "$$(ls -A $(ASAN_REPORTS))" ]; then \
	  echo "sanitizer reports from the end-to-end suite:"; cat $(ASAN_REPORTS)/*; exit 1; fi

# The whole unit suite under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(BUILD)-tsan -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DECLA_SANITIZE=tsan -DECLA_E2E=OFF \
	  -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(BUILD)-tsan -j $(JOBS) --target ecla_tests
	TSAN_OPTIONS=halt_on_error=1 $(BUILD)-tsan/ecla_tests

fuzz-build: deps
	cmake -S . -B $(BUILD)-fuzz -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DECLA_FUZZ=ON -DECLA_E2E=OFF \
	  -DCMAKE_CXX_COMPILER=clang++ -DECLA_SANITIZE=asan
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target ecla_fuzz_targets

FUZZ_SECONDS ?= 300
fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) BUILD=$(BUILD)-fuzz fuzz/run_all

# Every fuzz target for TEST_FUZZ_SECONDS, one per core at a time.
TEST_FUZZ_SECONDS ?= 60
test-fuzz: fuzz-build
	FUZZ_SECONDS=$(TEST_FUZZ_SECONDS) BUILD=$(BUILD)-fuzz fuzz/run_all

# Each part in turn, timed; the first part that fails stops the run.
TEST_PARTS := test-unit test-load test-asan test-tsan test-fuzz
test: deps
	@set -e; summary=""; for part in $(TEST_PARTS); do \
	  start=$$(date +%s); $(MAKE) --no-print-directory $$part; \
	  summary="$$summary$$(printf '%-12s %5d s' $$part $$(( $$(date +%s) - start )))\n"; \
	done; printf '\nmake test: every part passed\n%b' "$$summary"

bench: build
	bench/run_all $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz
