# make run   builds registryd and starts it on a demo installation directory.
# make test  builds everything with the sanitizers and runs every test, then
#            a short run of every fuzz target (30 s each) and the fault and
#            load suite; `make unit` runs the tests alone.
# make bench measures registryd against Redis (bench/run).
# make fuzz  builds the fuzz targets with clang and runs each for a while
#            (FUZZ_SECONDS, default 60; fuzz/run).
# make stress runs the fault and load suite against the real daemon
#            (stress/run).
BUILD  ?= build
JOBS   ?= 2

.PHONY: all deps configure build test unit run clean bench fuzz stress

all: build

deps:
	@./scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DNORV_SANITIZE=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: unit
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-30} ./fuzz/run
	@./stress/run $(BUILD)

unit: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

run: build
	@./scripts/demo.sh $(BUILD)

bench: deps
	@./bench/run

fuzz: deps
	@./fuzz/run

stress: build
	@./stress/run $(BUILD)

clean:
	rm -rf $(BUILD)
