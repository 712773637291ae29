# The two commands of the README, and the benchmarks.
SHELL := /bin/bash
BIN_RELEASE := build/release/cmd/server/quillfern-server
CONF := var/server.conf

.PHONY: deps run test lint bench tsan format clean

deps:
	@./scripts/install-deps.sh

# Builds a release binary and starts it on var/server.conf (written when missing), data under
# var/data, listening on 127.0.0.1:8080.
run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target quillfern-server
	@mkdir -p var
	@if [ ! -f $(CONF) ]; then \
	  printf '# quillfern-server configuration written by make run\nlisten=127.0.0.1:8080\ndata_dir=%s/var/data\n' "$(CURDIR)" > $(CONF); \
	  chmod 640 $(CONF); echo "wrote $(CONF)"; fi
	./scripts/run-server.sh $(BIN_RELEASE) $(CONF)

# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
test: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan

# clang-tidy over the tree (tools/tidy.sh); it needs the asan configuration and the generated
# headers, not a build.
lint: deps
	./tools/tidy.sh

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release
	./bench/run.sh build/release

format:
	./tools/format.sh fix

clean:
	rm -rf build
