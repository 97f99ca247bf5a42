# Entry points for newcomers and CI. Every target installs what it needs.
BUILD_DIR      ?= build
ASAN_BUILD_DIR ?= build-asan
JOBS           ?= $(shell nproc)
WERROR         ?= $(if $(CI),ON,OFF)
RELAY_BIN      := devrelay/bin/devrelay

.PHONY: deps configure build relay test test-unit test-asan fuzz run-dev demo format tidy clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DQV_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

relay: deps
	./scripts/build-relay.sh

# All tests: unit tests and the end-to-end tests against the development relay.
test: build relay
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-unit: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -L unit

# Unit and end-to-end tests with the client built under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test-asan: relay
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DQV_WERROR=$(WERROR) -DQV_SANITIZE=ON \
	  -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS)

# Every libFuzzer target (tests/fuzz) under ASan+UBSan for FUZZ_SECONDS each,
# built with clang in build-fuzz; g++ stays the compiler of everything else.
FUZZ_SECONDS ?= 60
fuzz: deps
	./scripts/fuzz.sh $(FUZZ_SECONDS)

# The development relay in the foreground on http://127.0.0.1:8080.
run-dev: relay
	$(RELAY_BIN)

# The main job: build, start the relay and a small web service, publish it.
demo: build relay
	./scripts/demo.sh

format:
	find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

# Naming and unused-code checks of .clang-tidy over src/ (clang-tidy 16).
tidy: configure
	./scripts/tidy.sh

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) build-fuzz devrelay/bin
