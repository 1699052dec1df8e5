# Two builds, so that the programs a user runs are never the sanitized ones:
#   build/       (BUILD)       optimised, no sanitizers: registryd, regctl,
#                              n1upgrade;
#   build-test/  (TEST_BUILD)  AddressSanitizer and UBSan: every program and
#                              test, and the fault and load suite.
#
# make, make build  builds the three programs in build/.
# make run   builds them and starts registryd on a demo installation directory.
# make test  builds everything in build-test/ and runs every test there, then
#            a short run of every fuzz target (30 s each) and the fault and
#            load suite; `make unit` runs the tests alone.
# make test-build builds build-test/ without running anything.
# make bench measures registryd against Redis (bench/run, in build-bench/).
# make fuzz  builds the fuzz targets with clang and runs each for a while
#            (FUZZ_SECONDS, default 60; fuzz/run, in build-fuzz/).
# make stress runs the fault and load suite against the real daemon of
#            build-test/ (stress/run).
# make install installs the three programs into $(PREFIX)/bin, the
#            preparation of an installation directory (scripts/newhome.sh)
#            into $(PREFIX)/lib/norv, and the systemd service registryd
#            (NORVHOME $(NORVHOME)), whose new registry admits this machine
#            only; all below $(DESTDIR) when that is set.
BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= 2
PROGRAMS   := registryd regctl n1upgrade
PREFIX     ?= /usr/local
NORVHOME   ?= $(PREFIX)/norv
UNITDIR    ?= /etc/systemd/system

.PHONY: all deps configure build test-configure test-build test unit run \
        clean bench fuzz stress install

all: build

deps:
	@./scripts/deps.sh

# NORV_SANITIZE is named on both, so that a directory configured the other
# way before is switched over rather than silently kept.
configure: deps
	@cmake -S . -B $(BUILD) -DNORV_SANITIZE=OFF >/dev/null

build: configure
	@echo "Building $(PROGRAMS) in $(BUILD)/ (optimised, no sanitizers)"
	@cmake --build $(BUILD) -j$(JOBS) --target $(PROGRAMS)

test-configure: deps
	@cmake -S . -B $(TEST_BUILD) -DNORV_SANITIZE=ON >/dev/null

test-build: test-configure
	@echo "Building everything in $(TEST_BUILD)/ (AddressSanitizer and UBSan)"
	@cmake --build $(TEST_BUILD) -j$(JOBS)

test: unit
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-30} ./fuzz/run
	@./stress/run $(TEST_BUILD)

unit: test-build
	@cd $(TEST_BUILD) && ctest --output-on-failure -j$(JOBS)

run: build
	@./scripts/demo.sh $(BUILD)

bench: deps
	@./bench/run

fuzz: deps
	@./fuzz/run

stress: test-build
	@./stress/run $(TEST_BUILD)

install: build
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(PREFIX)/lib/norv \
	  $(DESTDIR)$(UNITDIR)
	install -m 0755 $(addprefix $(BUILD)/bin/,$(PROGRAMS)) \
	  $(DESTDIR)$(PREFIX)/bin
	install -m 0755 scripts/newhome.sh $(DESTDIR)$(PREFIX)/lib/norv
	sed -e 's|@BINDIR@|$(PREFIX)/bin|g' -e 's|@LIBDIR@|$(PREFIX)/lib/norv|g' \
	  -e 's|@NORVHOME@|$(NORVHOME)|g' scripts/registryd.service.in \
	  > $(DESTDIR)$(UNITDIR)/registryd.service
	$(DESTDIR)$(PREFIX)/lib/norv/newhome.sh $(DESTDIR)$(NORVHOME)
	@echo "Installed. Make the first administrator with"
	@echo "  $(PREFIX)/bin/regctl -o $(NORVHOME)/etc/reg.admin digest"
	@echo "then: systemctl daemon-reload && systemctl enable --now registryd"

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
