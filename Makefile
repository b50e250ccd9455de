# Front door: make demo | make test | make asan | make tsan | make bench
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps test asan tsan bench fuzz demo clean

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
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 600

tsan: deps
	$(call build,build-tsan,-DCMAKE_BUILD_TYPE=Debug -DVUV_SANITIZE=thread)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout 600

# The demo: the device lists, then 5 s from the first camera (H.264) and the
# WASAPI endpoint (AAC) into build/demo.mp4 with a JPEG snapshot of the
# running capture, a picture of the Direct3D compositor's window after 2 s
# of composing, and what ffprobe reads of each file in DEMO_FILES.
DEMO_FILES = build/demo.mp4 build/demo.jpg build/demo-composite.png
demo: deps
	$(call build,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo)
	./build/examples/vuv-record --list
	./build/examples/vuv-record --record build/demo.mp4 5 --format NV12 --size 1280x720 --fps 30 \
	  --audio --snapshot build/demo.jpg
	./build/examples/vuv-record --composite build/demo-composite.png 2
	@for f in $(DEMO_FILES); do \
		echo "$$f:"; \
		ffprobe -v error -show_entries format=format_name,duration,size:stream=codec_type,codec_name,width,height,sample_rate,channels,nb_frames \
		  -of compact=nk=0 "$$f" | sed 's/^/  /'; \
	done

bench: deps
	$(call build,build-bench,-DCMAKE_BUILD_TYPE=Release -DVUV_BENCH=ON)
	@for b in build-bench/bench/bench_*; do [ -x "$$b" ] && "$$b" || true; done

# libFuzzer targets (clang, ASan, UBSan), each from its committed corpus:
# FUZZ_SECONDS per target, or FUZZ_RUNS executions; see scripts/fuzz.sh.
fuzz:
	@bash scripts/install-deps.sh --fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUV_FUZZ=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	scripts/fuzz.sh build-fuzz

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
