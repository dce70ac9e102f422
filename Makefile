# The two commands of the README, and a few more for developers.
#   make run    install what is missing, build, start `vorn --server` in run/
#   make test   install what is missing, build, run every test
#   make bench  build and run the benchmarks beside the C yardsticks
#   make fuzz   build the fuzz targets with clang and run each briefly
#   make debug  the test suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   make tsan   the server's concurrency tests under ThreadSanitizer
#   make install    install the release build under PREFIX (default /usr/local),
#                   below DESTDIR if given, stripped
#   make uninstall  remove what the last `make install` put there
#   make package    the Debian package, in build/release/package/
# VORN_SERVER_HOST=host (default localhost) is the host the sender posts to,
# for every target that builds: it is given to CMake on each configure, so a
# build without it goes back to localhost rather than keep a host from an
# earlier command.

# CPack's Depends from the binary needs dpkg-shlibdeps and file; the tests
# check the man page with groff, the units with systemd-analyze, the package
# with lintian, and the rotation example with logrotate. git gives the
# package's time stamps (packaging/deb/source_date.cmake).
PACKAGING_PACKAGES := dpkg-dev file groff-base systemd lintian logrotate git
# The tests of deploy/: HAProxy in front of the nodes, and its TLS variant;
# the container image, built and run with podman (which brings crun and
# conmon), its published port through the CNI plugins and iptables.
DEPLOY_PACKAGES := haproxy openssl curl podman containernetworking-plugins iptables
# The check that no name is defined twice (tools/duplicate_names.py) reads
# the sources through Universal Ctags.
PACKAGES := cmake ninja-build g++ make libboost1.81-dev zlib1g-dev \
            libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux tzdata \
            python3 universal-ctags $(PACKAGING_PACKAGES) $(DEPLOY_PACKAGES)
BENCH_PACKAGES := gcc libc6-dev wrk hyperfine curl jq python3 iproute2 util-linux linux-perf strace
FUZZ_PACKAGES := clang libclang-rt-14-dev

JOBS := $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
DESTDIR ?=
RELEASE_BUILD := build/release
VORN_SERVER_HOST ?= localhost
# What `make install` wrote, for `make uninstall`. CMake writes the manifest
# of an install into the build tree, install_manifest.txt for an install of
# everything (as cpack and the tests do); one of the component alone, which
# is everything too, has a name of its own and is moved aside at once.
INSTALL_MANIFEST ?= $(RELEASE_BUILD)/installed_files.txt

.PHONY: all deps configure build run test debug tsan bench fuzz clean install uninstall package

all: build

# Installs through apt only what is missing; `apt-get update` runs only then.
define install_missing
	@missing=$$(for p in $(1); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

configure: deps
	cmake --preset release -DVORN_SERVER_HOST="$(VORN_SERVER_HOST)"

build: configure
	cmake --build --preset release

# The program alone, not the tests: the first start takes as little as it can.
run: configure
	cmake --build --preset release --target vorn
	mkdir -p run
	cd run && exec ../build/release/vorn --server

# Every test run covers the optimised build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer (which also turns Beast's
# and our own assertions on), and the server's concurrency tests under
# ThreadSanitizer. The tests mostly wait on sockets and child processes, so
# run more of them than there are cores.
test: build
	ctest --preset release -j $$(( $(JOBS) * 2 ))
	$(MAKE) --no-print-directory debug tsan

debug: deps
	cmake --preset debug
	cmake --build --preset debug
	ctest --preset debug -j $$(( $(JOBS) * 2 ))

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan -j $$(( $(JOBS) * 2 ))

# Installs only; it does not start or enable the service (README).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --prefix "$(PREFIX)" --strip --component Unspecified
	mv $(RELEASE_BUILD)/install_manifest_Unspecified.txt "$(INSTALL_MANIFEST)"

# The manifest holds each installed file's path without DESTDIR: give the
# same DESTDIR as to the install. The directories are left, but for vorn's
# own documentation directory.
uninstall:
	@test -f "$(INSTALL_MANIFEST)" || { echo "nothing to uninstall: no $(INSTALL_MANIFEST)" >&2; exit 1; }
	while IFS= read -r file || [ -n "$$file" ]; do \
	  file="$(DESTDIR)$$file"; \
	  rm -f "$$file"; \
	  case "$$file" in */share/doc/vorn/*) rmdir "$${file%/*}" 2>/dev/null || true;; esac; \
	done < "$(INSTALL_MANIFEST)"
	rm -f "$(INSTALL_MANIFEST)"

package: build
	cpack --config $(RELEASE_BUILD)/CPackConfig.cmake
	@ls $(RELEASE_BUILD)/package/*.deb

# QUICK=1: every benchmark once, briefly (about a minute); the full pass
# takes about 20 minutes. Both end in one table (bench/table.py).
bench: deps
	$(call install_missing,$(BENCH_PACKAGES))
	cmake --preset bench
	cmake --build --preset bench
	QUICK="$(QUICK)" bench/run_all.sh

fuzz: deps
	$(call install_missing,$(FUZZ_PACKAGES))
	cmake --preset fuzz
	cmake --build --preset fuzz
	fuzz/run.sh 60

clean:
	rm -rf build

# The container image of the server, localhost/vorn:latest, from the release
# build (deploy/container/README.md).
.PHONY: image
image: build
	deploy/container/build-image.sh -t localhost/vorn:latest $(RELEASE_BUILD)/vorn
