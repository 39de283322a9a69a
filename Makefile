# The two commands of the README: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
SAN_BUILD ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
WEB_BUILD ?= build-web

.PHONY: all deps deps-build build run test fuzz clean example spectrograms install uninstall bench web serve

# CMake's own makefiles run below this one; without this each would announce every folder it enters.
MAKEFLAGS += --no-print-directory

all: build

# What the program and the library need; the tests, the fuzzing and the web build need more.
deps-build:
	@./scripts/install-deps build

deps:
	@./scripts/install-deps

# The program only: the tests and benchmarks are built by `make test` and `make bench`.
build: deps-build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target velmor

run: build
	./$(BUILD)/velmor -f=velmor.wav

# One of the pieces in examples/ (examples/PIECE/NAME.txt for a piece but the default):
# make example NAME=drone [ARGS="-s=7 -l"] writes drone.wav here, NAME=strings/rain strings-rain.wav.
example: build
	@test -n "$(NAME)" || { echo "usage: make example NAME=<name> [ARGS=...], names: $(patsubst examples/%.txt,%,$(wildcard examples/*.txt examples/*/*.txt))"; exit 1; }
	@VELMOR=$(CURDIR)/$(BUILD)/velmor ./scripts/render-example $(NAME) $(ARGS)

# Redraws docs/*.png; the script installs python3-matplotlib if it is missing.
spectrograms: build
	@VELMOR=$(CURDIR)/$(BUILD)/velmor ./scripts/spectrograms

# The program to PREFIX/bin, its guide and the examples to PREFIX/share/doc/velmor, the Kestrunix
# library with its headers, CMake package and pkg-config file beside them, and libvelmor (both
# pieces behind the C interface velmor.h) with its own, and the hosts where their packages are:
# velmor.lv2 in PREFIX/lib/lv2, the Python module in the interpreter's site folder (PREFIX: /usr/local).
install: build
	@cmake --build $(BUILD) -j $(JOBS) --target kestrunix kestrunix_shared velmor_shared velmor_hosts
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# Removes everything `make install` put under PREFIX (the same PREFIX; /usr/local by default).
uninstall:
	@./scripts/uninstall $(or $(PREFIX),/usr/local)

test: deps web
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DVELMOR_WEB_BUILD=$(abspath $(WEB_BUILD)) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DVELMOR_SANITIZE=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=30 FUZZ_BUILD=$(FUZZ_BUILD)

# The input readers and the piece's render under libFuzzer with ASan and UBSan, FUZZ_SECONDS for each target.
fuzz: deps
	cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	./fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Render speed against the block kernel and two peer programs (installed here if missing), then
# the per-block figures of Google Benchmark, then the WebAssembly builds under node and in
# Chromium beside the native program; about 8 minutes. BENCH_ARGS passes options to
# bench/bench.py, e.g. BENCH_ARGS="--runs 3 --peers csound".
BENCH_BUILD ?= build-bench
bench: deps web
	@./scripts/install-bench-deps
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target velmor velmor_kernel velmor_micro >/dev/null
	python3 bench/bench.py --build $(BENCH_BUILD) $(BENCH_ARGS)
	python3 bench/strings.py --build $(BENCH_BUILD)
	./$(BENCH_BUILD)/bench/velmor_micro --benchmark_min_time=0.2
	node bench/web.mjs $(BENCH_BUILD)/velmor $(WEB_BUILD)

# The WebAssembly builds with the distribution's emscripten: the console program for node
# ($(WEB_BUILD)/velmor.js, run as node $(WEB_BUILD)/velmor.js [options]) and the page
# ($(WEB_BUILD)/page/).
web: deps
	@emcmake cmake -S web -B $(WEB_BUILD) >/dev/null
	@cmake --build $(WEB_BUILD) -j $(JOBS)

# The page on http://localhost:$(PORT)/, served from this machine only; Ctrl-C stops the server.
PORT ?= 8000
serve: web
	@echo "the page: http://localhost:$(PORT)/ (Ctrl-C stops)"
	@python3 -m http.server $(PORT) --bind 127.0.0.1 --directory $(WEB_BUILD)/page

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(WEB_BUILD) $(BENCH_BUILD)
