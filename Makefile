# Tambrel: the two everyday commands are `make run` and `make test`.
PRESET ?= release
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)

.PHONY: all deps test-deps configure build run serve test test-load bench bench-peers fuzz format check-format clean

all: build

deps:
	@scripts/install-deps

# The tools the tests drive (browser, display, keyring, sound server, audio tools), on top of deps.
test-deps:
	@scripts/install-deps --test

configure: deps
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-app $(BUILD)

serve: build
	@$(BUILD)/apps/desktop/app/tambrel --serve

test: test-deps build
	@scripts/test-env scripts/run-tests $(BUILD)

# The suite on a busy machine (scripts/load-run): LOAD="--cores 2 --times 3" pins it and repeats it.
test-load: test-deps build
	@scripts/load-run $(LOAD) $(BUILD)

bench: test-deps build
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@scripts/test-env scripts/run-bench $(BUILD)

# Tambrel beside MPD on one generated library: the side-by-side table, time to first sound, the gap
# between queued tracks and the searches at 100,000 tracks.
bench-peers: test-deps build
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@scripts/test-env bench/peers/peers.sh $(BUILD)

# Formats every C++ file of the tree with the root .clang-format; `make test` fails on one left unformatted.
format:
	@scripts/check-format --fix

check-format:
	@scripts/check-format

clean:
	rm -rf build
