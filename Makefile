# Quick start:  make run   (installs what is missing, builds, starts the relay)
#               make test  (installs what is missing, builds, runs every test)
#               make package (the Debian package in build-release/)
PORT ?= 81
# CI builds in its own preset; warnings are errors in every preset.
ifeq ($(CI),true)
PRESET ?= ci
endif
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: deps build relay run test package clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

relay: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) --target polyrelay -j $(JOBS)

run: relay
	@mkdir -p run
	@if [ ! -f run/localhost.pem ] && [ ! -f run/relay.localhost.pem ]; then \
	    echo ":: no certificate in run/: creating a self-signed run/localhost.pem for development"; \
	    scripts/make-dev-cert.sh run; \
	fi
	@# exec: the relay takes the shell's place, so Ctrl+C ends it alone and make, which sees
	@# it exit 0, has nothing to report.
	@cd run && exec ../build/polyrelay -p $(PORT)

test: build
	ctest --preset $(PRESET) -j $(JOBS)

# The Debian package: build-release/polyrelay_VERSION_amd64.deb, for the prefix /usr.
package: deps
	cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	cmake --build --preset release --target polyrelay manpage changelogs -j $(JOBS)
	cd build-release && cpack --config CPackConfig.cmake

clean:
	rm -rf build build-*
