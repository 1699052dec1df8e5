# make run   builds registryd and starts it on a demo installation directory.
# make test  builds everything with the sanitizers and runs every test.
BUILD  ?= build
JOBS   ?= 2

.PHONY: all deps configure build test run clean

all: build

deps:
	@./scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DNORV_SANITIZE=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

run: build
	@./scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)
