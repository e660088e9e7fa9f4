# Two entry points: `make run` and `make test`. Both install what is missing
# first, so they work on a fresh Debian machine.
BUILD ?= build
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
FUZZ_TARGETS = $(patsubst tests/fuzz/fuzz_%.cpp,%,$(wildcard tests/fuzz/fuzz_*.cpp))
JOBS ?= $(shell nproc)

.PHONY: all deps build run test test-tsan test-asan fuzz bench e2e deploy deploy-down clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run-local.sh $(BUILD)/mapkeeper

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-tsan
	$(MAKE) fuzz

# The concurrent parts again under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAPKEEPER_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests
	cd $(TSAN_BUILD) && ctest --output-on-failure -L tsan

# Every test again with AddressSanitizer and UndefinedBehaviorSanitizer,
# the service binary under test included (slow to build; not part of test).
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAPKEEPER_SANITIZE=address,undefined \
	  -DMAPKEEPER_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Every parser of foreign bytes under libFuzzer with ASan and UBSan, for
# FUZZ_SECONDS each (part of test), starting from the seed corpus and what
# earlier runs found; a failing input is kept under $(FUZZ_BUILD)/findings/.
fuzz: deps
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAPKEEPER_FUZZ=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
	  -DMAPKEEPER_SANITIZE=address,undefined,fuzzer-no-link -DMAPKEEPER_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	scripts/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Comparisons against what a user would otherwise run (nginx, md5sum, du,
# aria2 itself), on loopback; see bench/README.md. Not part of test.
bench: build
	bench/install-deps.sh
	BUILD=$(BUILD) bench/run.sh

# The containers of deploy/ built and driven through the service's API
# against the real Overpass API, on loopback (podman; not part of test).
e2e:
	tests/e2e/run.sh

# The deployment of deploy/: installs what is missing, writes deploy/.env
# with random secrets when there is none, builds, starts and waits until
# every container is healthy (see README.md, "Deploy"). deploy-down stops
# it and keeps its volumes.
deploy:
	deploy/deploy.sh up

deploy-down:
	deploy/deploy.sh down

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
