# Front door: make demo | make test | make asan | make tsan | make bench
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps test asan tsan bench demo clean

deps:
	@bash scripts/install-deps.sh

define build
	cmake -S . -B $(1) -G Ninja $(2) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(1) -j $(JOBS)
endef

test: deps
	$(call build,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	ctest --test-dir build --output-on-failure -j $(JOBS) --timeout 300

asan: deps
	$(call build,build-asan,-DCMAKE_BUILD_TYPE=Debug -DVUV_SANITIZE=address)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 600

tsan: deps
	$(call build,build-tsan,-DCMAKE_BUILD_TYPE=Debug -DVUV_SANITIZE=thread)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout 600

demo: deps
	$(call build,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	./build/examples/vuv-record --list

bench: deps
	$(call build,build-bench,-DCMAKE_BUILD_TYPE=Release -DVUV_BENCH=ON)
	@for b in build-bench/bench/bench_*; do [ -x "$$b" ] && "$$b" || true; done

clean:
	rm -rf build build-asan build-tsan build-bench
