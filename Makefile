# SPDX-License-Identifier: GPL-3.0-or-later
# The README's commands. Each one installs what is missing first: `demo`
# and `build` what the program needs, the tests and benchmarks their tools too.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# Seconds per fuzz target: a short run in every test, a long one on demand.
FUZZ_TEST_SECONDS ?= 25
FUZZ_LONG_SECONDS ?= 600
FUZZ_TARGETS := fuzz_wav_probe fuzz_recording_wav fuzz_profile fuzz_split_index fuzz_split_log
JOBS       ?= $(shell nproc)
# Where `make install` puts the program; DESTDIR, when given, is prepended.
PREFIX     ?= /usr/local

.PHONY: all deps test-deps browser-deps configure build test test-asan test-tsan test-fuzz fuzz fuzz-build demo bench mutants install deb \
        install-check-system clean

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --tests

# The build's own make runs as if started by hand: its progress without
# "Entering directory" lines.
CMAKE_BUILD = env -u MAKELEVEL -u MAKEFLAGS -u MFLAGS cmake --build

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# The tests, benchmarks and tools are built when their libraries are there
# (after `make test-deps`); the program always.
build: configure
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS)

# Every test: the layout and clang-tidy checks, unit, integration and GUI
# tests, then all of them again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the threaded ones under ThreadSanitizer.
test: test-deps build browser-deps
	@scripts/check-format
	@scripts/check-tidy $(BUILD)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-fuzz

# The whole program, engine and window alike: unit and GUI tests (offscreen)
# and the integration tests, which run the sanitized program itself.
test-asan: test-deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTESSALY_ENGINE_ONLY=OFF -DTESSALY_SANITIZE=ON >/dev/null
	@$(CMAKE_BUILD) $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# The tests where threads meet under ThreadSanitizer: the device thread
# posting to the engine's queues and buffers, the trace from two threads, and
# the hidden window receiving posts from other threads, alone and in the
# window tests.
# Qt is not built for ThreadSanitizer: what its own threads do with each
# other (Qt Gui hands image work to a pool) would read as races, so calls
# from its libraries are left out and every access of ours is watched.
test-tsan: test-deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTESSALY_ENGINE_ONLY=OFF -DTESSALY_TSAN=ON >/dev/null
	@$(CMAKE_BUILD) $(TSAN_BUILD) -j $(JOBS) --target unit_tests gui_tests
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 ignore_noninstrumented_modules=1" ctest --output-on-failure -j $(JOBS) \
	  -R '^(WaveIn|RecordBuffer|DiagnosticTrace|Queue|HiddenWindow|BufferMessages|StatusWindowGui|ChooserGui)'

# The parsers of outside input under libFuzzer, starting from the kept corpus.
# New finds go to a scratch folder; `make fuzz` merges them into the corpus.
fuzz-build: test-deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALY_ENGINE_ONLY=ON -DTESSALY_FUZZ=ON >/dev/null
	@$(CMAKE_BUILD) $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)

test-fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  c=$${t#fuzz_}; mkdir -p $(FUZZ_BUILD)/new/$$c; \
	  if ! $(FUZZ_BUILD)/$$t -max_total_time=$(FUZZ_TEST_SECONDS) -max_len=4096 -print_final_stats=1 \
	      $(FUZZ_BUILD)/new/$$c fuzz/corpus/$$c > $(FUZZ_BUILD)/$$t.log 2>&1; then \
	    tail -n 60 $(FUZZ_BUILD)/$$t.log; echo "$$t: the fuzzer found a fault"; exit 1; \
	  fi; \
	  grep -E 'stat::number_of_executed_units|Done' $(FUZZ_BUILD)/$$t.log; \
	done

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  c=$${t#fuzz_}; mkdir -p $(FUZZ_BUILD)/new/$$c; \
	  $(FUZZ_BUILD)/$$t -max_total_time=$(FUZZ_LONG_SECONDS) -max_len=4096 $(FUZZ_BUILD)/new/$$c fuzz/corpus/$$c || exit 1; \
	  $(FUZZ_BUILD)/$$t -merge=1 fuzz/corpus/$$c $(FUZZ_BUILD)/new/$$c || exit 1; \
	done

# The page's browser tests drive Debian's chromium through puppeteer-core,
# installed from the lock file into tests/browser/node_modules; no browser
# is downloaded.
browser-deps: test-deps
	@cd tests/browser && [ -d node_modules/puppeteer-core ] || \
	  PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error

# Only the program, and only what it needs.
demo: configure
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS) --target tessaly
	@scripts/demo $(BUILD)

bench: test-deps build
	@scripts/bench $(BUILD)

# Plants the faults listed in tests/mutants/faults.txt one at a time and
# says which no test caught: on demand, never part of `make test`.
# MUTANTS_ARGS narrows it, e.g. MUTANTS_ARGS="--changed main" or "--only split".
mutants: test-deps build
	@scripts/mutants $(BUILD) $(MUTANTS_ARGS)

install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# A Debian package of the program, in $(BUILD); its Depends come from the
# binary. Only what the package holds is built, not the tests.
deb: configure
	@$(CMAKE_BUILD) $(BUILD) -j $(JOBS) --target installed_files
	@cd $(BUILD) && cpack -G DEB >/dev/null && ls -1 $(CURDIR)/$(BUILD)/tessaly_*.deb

# Installs that package on this machine with dpkg, runs it from /usr/bin and
# removes it: as root, on a machine that may be changed. Never part of
# `make test`, whose package check only unpacks the package into a folder.
install-check-system: deb
	@scripts/check-system-install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
