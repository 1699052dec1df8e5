# Two builds, so that the programs a user runs are never the sanitized ones:
#   build/       (BUILD)       optimised, no sanitizers: registryd, regctl,
#                              n1upgrade;
#   build-test/  (TEST_BUILD)  AddressSanitizer and UBSan: every program and
#                              test, and the fault and load suite.
#
# make, make build  builds the three programs in build/.
# make run   builds them and starts registryd on a demo installation directory;
#            make run TLS=1 starts it speaking TLS, with a demo certificate.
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
#            into $(PREFIX)/lib/norv, the manual pages, the bash completion
#            of regctl, the systemd units registryd (the master, NORVHOME
#            $(NORVHOME), port $(PORT), its request log in $(LOGDIR)) and
#            registryd-replica (REPLICAHOME $(REPLICAHOME), port
#            $(REPLICAPORT)), the logrotate snippet of the request log, and
#            the installation directories, whose new registry admits this
#            machine only; all below $(DESTDIR) when that is set. Run as
#            root without DESTDIR, it also makes the system user $(USERNAME)
#            that owns the installation directories and runs the services.
#            `make install-files` does the same without building first.
# make uninstall removes what make install installed, with the same
#            variables; the installation directories, which hold the
#            registries, and the user stay.
# make deb   builds the Debian package norv-registry (scripts/makedeb.sh):
#            the same files under /usr and /lib/systemd/system, registries
#            in /var/lib/norv and /var/lib/norv-replica, the request log in
#            /var/log/norv; installed, its registryd service serves on port
#            $(PORT).
BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= 2
PROGRAMS   := registryd regctl n1upgrade
PREFIX     ?= /usr/local
NORVHOME   ?= $(PREFIX)/norv
UNITDIR    ?= /etc/systemd/system
MANDIR     ?= $(PREFIX)/share/man
COMPLETIONDIR ?= $(PREFIX)/share/bash-completion/completions
LOGROTATEDIR  ?= /etc/logrotate.d
REPLICAHOME ?= $(NORVHOME)-replica
# The master's request log.
LOGDIR     ?= $(NORVHOME)/log
# The services' fixed ports, documented in registryd(8) and the README:
# the master's, and the one its replica serves reads on.
PORT       ?= 7950
REPLICAPORT ?= 7951
MASTER     ?= 127.0.0.1:$(PORT)
USERNAME   ?= norv
# NOHOME=1 leaves the installation directories to the package's postinst.
NOHOME     ?=
UNITS      := registryd registryd-replica
TLS        ?= 0

.PHONY: all deps configure build test-configure test-build test unit run \
        clean bench fuzz stress install install-files uninstall deb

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
	@JOBS=$(JOBS) FUZZ_SECONDS=$${FUZZ_SECONDS:-30} ./fuzz/run
	@JOBS=$(JOBS) ./stress/run $(TEST_BUILD)

# Two ctest slots per core: most tests wait far more than they compute, and
# those that keep a core busy take two slots (PROCESSORS in CMakeLists.txt).
unit: test-build
	@cd $(TEST_BUILD) && ctest --output-on-failure -j$$(( 2 * $(JOBS) ))

run: build
	@TLS=$(TLS) ./scripts/demo.sh $(BUILD)

bench: deps
	@./bench/run

fuzz: deps
	@./fuzz/run

stress: test-build
	@./stress/run $(TEST_BUILD)

install: build install-files
	@echo "Installed. Make the first administrator with"
	@echo "  $(PREFIX)/bin/regctl -o $(NORVHOME)/etc/reg.admin digest"
	@echo "  chown $(USERNAME): $(NORVHOME)/etc/reg.admin"
	@echo "then: systemctl daemon-reload && systemctl enable --now registryd"

SUBST := -e 's|@BINDIR@|$(PREFIX)/bin|g' -e 's|@LIBDIR@|$(PREFIX)/lib/norv|g' \
  -e 's|@NORVHOME@|$(NORVHOME)|g' -e 's|@REPLICAHOME@|$(REPLICAHOME)|g' \
  -e 's|@LOGDIR@|$(LOGDIR)|g' \
  -e 's|@USER@|$(USERNAME)|g' -e 's|@PORT@|$(PORT)|g' \
  -e 's|@REPLICAPORT@|$(REPLICAPORT)|g' -e 's|@MASTERDEFAULT@|$(MASTER)|g'

install-files:
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(PREFIX)/lib/norv \
	  $(DESTDIR)$(UNITDIR) $(DESTDIR)$(MANDIR)/man1 $(DESTDIR)$(MANDIR)/man8 \
	  $(DESTDIR)$(COMPLETIONDIR) $(DESTDIR)$(LOGROTATEDIR)
	install -m 0755 $(addprefix $(BUILD)/bin/,$(PROGRAMS)) \
	  $(DESTDIR)$(PREFIX)/bin
	install -m 0755 scripts/newhome.sh $(DESTDIR)$(PREFIX)/lib/norv
	install -m 0644 man/regctl.1 man/n1upgrade.1 $(DESTDIR)$(MANDIR)/man1
	install -m 0644 man/registryd.8 $(DESTDIR)$(MANDIR)/man8
	install -m 0644 scripts/regctl.bash-completion \
	  $(DESTDIR)$(COMPLETIONDIR)/regctl
	for unit in $(UNITS); do \
	  sed $(SUBST) scripts/$$unit.service.in \
	    > $(DESTDIR)$(UNITDIR)/$$unit.service || exit 1; \
	done
	sed $(SUBST) scripts/registryd.logrotate.in \
	  > $(DESTDIR)$(LOGROTATEDIR)/registryd
	chmod 0644 $(DESTDIR)$(LOGROTATEDIR)/registryd \
	  $(addprefix $(DESTDIR)$(UNITDIR)/,$(addsuffix .service,$(UNITS)))
	@if [ -z "$(NOHOME)" ]; then \
	  $(DESTDIR)$(PREFIX)/lib/norv/newhome.sh $(DESTDIR)$(NORVHOME) \
	    $(DESTDIR)$(LOGDIR) && \
	  $(DESTDIR)$(PREFIX)/lib/norv/newhome.sh $(DESTDIR)$(REPLICAHOME); \
	fi
	@if [ -z "$(DESTDIR)" ] && [ -z "$(NOHOME)" ] && [ "$$(id -u)" = 0 ]; then \
	  id -u $(USERNAME) >/dev/null 2>&1 || useradd --system --user-group \
	    --home-dir $(NORVHOME) --shell /usr/sbin/nologin $(USERNAME); \
	  chown -R $(USERNAME): $(NORVHOME) $(REPLICAHOME) $(LOGDIR); \
	fi

# The files of install-files, and $(PREFIX)/lib/norv once empty. The
# installation directories hold registries and are never removed here; nor
# is the user, who may still own them. A unit still enabled or running
# would be left without its file, so that is refused first.
uninstall:
	@if [ -z "$(DESTDIR)" ] && [ -d /run/systemd/system ]; then \
	  for unit in $(UNITS); do \
	    if systemctl -q is-enabled $$unit 2>/dev/null || \
	       systemctl -q is-active $$unit 2>/dev/null; then \
	      echo "$$unit is enabled or running: systemctl disable --now $(UNITS) first" >&2; \
	      exit 1; \
	    fi; \
	  done; \
	fi
	rm -f $(addprefix $(DESTDIR)$(PREFIX)/bin/,$(PROGRAMS)) \
	  $(DESTDIR)$(PREFIX)/lib/norv/newhome.sh \
	  $(DESTDIR)$(MANDIR)/man1/regctl.1 $(DESTDIR)$(MANDIR)/man1/n1upgrade.1 \
	  $(DESTDIR)$(MANDIR)/man8/registryd.8 \
	  $(DESTDIR)$(COMPLETIONDIR)/regctl \
	  $(addprefix $(DESTDIR)$(UNITDIR)/,$(addsuffix .service,$(UNITS))) \
	  $(DESTDIR)$(LOGROTATEDIR)/registryd
	rmdir $(DESTDIR)$(PREFIX)/lib/norv 2>/dev/null || true
	@echo "Kept: $(DESTDIR)$(NORVHOME), $(DESTDIR)$(REPLICAHOME) and $(DESTDIR)$(LOGDIR)."
	@if [ -z "$(DESTDIR)" ]; then echo "then: systemctl daemon-reload"; fi

deb: build
	@./scripts/makedeb.sh $(BUILD) .

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
