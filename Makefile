# Entry points for newcomers and CI. Every target installs what it needs.
BUILD_DIR      ?= build
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
JOBS           ?= $(shell nproc)
WERROR         ?= $(if $(CI),ON,OFF)
RELAY_BIN      := devrelay/bin/devrelay
WIN_BUILD_DIR  ?= build-win
# The Windows libraries are built once per machine, outside the source tree.
export QV_WIN_PREFIX ?= /var/cache/quorvantis/win-deps

.PHONY: deps configure build relay test test-unit test-asan test-tsan fuzz run-dev demo format \
        format-check tidy clean \
        windows-deps windows test-windows package package-windows test-package

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DQV_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

relay: deps
	./scripts/build-relay.sh

# All tests: unit tests and the end-to-end tests against the development relay,
# then the relay's own tests.
test: build relay
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	./scripts/test-relay.sh

test-unit: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -L unit

# Unit and end-to-end tests with the client built under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test-asan: relay
	cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DQV_WERROR=$(WERROR) -DQV_SANITIZE=ON \
	  -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS)

# The unit tests with the client built under ThreadSanitizer: the libcurl
# pool runs requests on threads of its own beside the io thread.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DQV_WERROR=$(WERROR) -DQV_TSAN=ON \
	  -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	  ctest --test-dir $(TSAN_BUILD_DIR) --output-on-failure -j $(JOBS) -L unit

# Every libFuzzer target (tests/fuzz) under ASan+UBSan for FUZZ_SECONDS each,
# built with clang in build-fuzz; g++ stays the compiler of everything else.
FUZZ_SECONDS ?= 60
fuzz: deps
	./scripts/fuzz.sh $(FUZZ_SECONDS)

# Windows x86-64: the cross toolchain and every library, static, into
# $(QV_WIN_PREFIX) (about 35 minutes the first time, seconds after that).
windows-deps: deps
	./scripts/build-win-deps.sh

# $(WIN_BUILD_DIR)/quorvantis.exe: static, stripped, needs only Windows' own DLLs.
windows: windows-deps
	cmake -S . -B $(WIN_BUILD_DIR) -G Ninja -DQV_WERROR=$(WERROR) -DQV_BUILD_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=scripts/mingw-w64-x86_64.cmake
	cmake --build $(WIN_BUILD_DIR) -j $(JOBS) --target quorvantis

# The unit tests under wine, then the .exe under wine against the relay.
test-windows: export WINEDEBUG ?= -all
test-windows: windows relay
	cmake --build $(WIN_BUILD_DIR) -j $(JOBS)
	@# wine sets up its Windows installation on first use: once, before the tests.
	wine $(WIN_BUILD_DIR)/quorvantis.exe --version >/dev/null 2>&1
	@# A test whose process wine failed to start (no output at all, seen once in
	@# about two thousand runs) gets one more try; a test that fails twice fails.
	ctest --test-dir $(WIN_BUILD_DIR) --output-on-failure -j $(JOBS) --repeat until-pass:2

# $(BUILD_DIR)/package/quorvantis_<version>_<arch>.deb: the client, its manual
# page, bash/zsh/fish completions, README and copyright; its dependencies come
# from the libraries it links (dpkg-shlibdeps). The version is QV_VERSION and
# the commit, read again by the configure step of build.
package: build
	rm -f $(BUILD_DIR)/package/quorvantis_*.deb
	cd $(BUILD_DIR) && cpack -G DEB

# Installs the package into a clean Debian 12 root and checks it there, and
# runs lintian on it (scripts/test-package.sh).
test-package: package
	./scripts/test-package.sh $(BUILD_DIR)/package/quorvantis_*.deb

# $(WIN_BUILD_DIR)/package/quorvantis-<version>-windows-x86_64.zip: the .exe,
# the README and the Windows notes.
package-windows: windows
	./scripts/package-windows.sh $(WIN_BUILD_DIR)

# The development relay in the foreground on http://127.0.0.1:8080.
run-dev: relay
	$(RELAY_BIN)

# The main job: build, start the relay and a small web service, publish it.
demo: build relay
	./scripts/demo.sh

CPP_SOURCES = find src tests bench \( -name '*.cpp' -o -name '*.hpp' \) -print0

format:
	$(CPP_SOURCES) | xargs -0 clang-format -i

# Fails on any source that `make format` would change (CI).
format-check: deps
	$(CPP_SOURCES) | xargs -0 clang-format --dry-run --Werror

# Naming and unused-code checks of .clang-tidy over src/ (clang-tidy 16), and
# the coroutine rule of scripts/check-co-await.sh over src/ and tests/.
tidy: configure
	./scripts/tidy.sh
	./scripts/check-co-await.sh

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(WIN_BUILD_DIR) build-fuzz devrelay/bin
