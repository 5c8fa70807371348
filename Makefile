# `make run` builds and starts Nimbrel; `make test` builds and runs every
# test suite. Both first install what is missing (scripts/install-deps).
.PHONY: deps ui build-dev build-release run test test-core test-session test-ui bench fuzz clean

JOBS ?= $(shell nproc)
# `make fuzz`: how long each fuzz target runs (they run side by side), and
# which ones (all when empty).
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?=

deps:
	scripts/install-deps

# The front end, built into ui/dist/ and embedded into the program.
ui: deps
	@if [ -f ui/package.json ]; then cd ui && npm ci --no-audit --no-fund && npm run build; fi

build-dev: ui
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

build-release: ui
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build-release
	@if [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; then \
	  build/release/src/shell/nimbrel; \
	else \
	  echo "make run: no display found, starting Nimbrel under Xvfb"; \
	  xvfb-run -a -s "-screen 0 1280x800x24" build/release/src/shell/nimbrel; \
	fi

test: build-dev
	$(MAKE) --no-print-directory test-core test-session test-ui

test-core:
	ctest --preset dev -LE session -j $(JOBS)

test-session:
	scripts/test-session ctest --preset dev -L session -j 2 --no-tests=ignore

test-ui:
	@if [ -f ui/package.json ]; then cd ui && npm test; fi

# The window's memory is measured on the release program, so that is built
# too.
bench: build-release
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	@if [ -x bench/run ]; then bench/run build/bench build/release; fi

# The libFuzzer targets of the readers of outside input (fuzz/README.md).
fuzz:
	scripts/install-deps fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_targets
	scripts/fuzz build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build ui/dist
