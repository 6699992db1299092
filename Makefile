# Tambrel: the two everyday commands are `make run` and `make test`.
PRESET ?= release
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)

.PHONY: all deps configure build run serve test bench fuzz clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-app $(BUILD)

serve: build
	@$(BUILD)/apps/desktop/app/tambrel --serve

test: build
	@scripts/test-env scripts/run-tests $(BUILD)

bench: build
	@scripts/test-env scripts/run-bench $(BUILD)

clean:
	rm -rf build
