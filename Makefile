# Entry points. Every target installs what it needs first (scripts/setup.sh is idempotent).
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=
# Warnings are errors in every build made here; a packager's plain cmake build leaves them warnings.
WERROR    := -DKESTI_WERROR=ON
# Line tables only in the test builds: backtraces and sanitizer reports keep file:line, and the
# builds take half the time of full debug information (CMAKE_FLAGS="-DKESTI_DEBUG_INFO=full").
DEBUG_INFO := -DKESTI_DEBUG_INFO=lines

BENCH_DIR ?= build-release
TSAN_DIR  ?= build-tsan
FUZZ_DIR  ?= build-fuzz
FUZZ_SECONDS ?= 60
# The tests of the concurrent parts, run under ThreadSanitizer. The Kafka publisher's tests are
# not among them: Debian's librdkafka starts its threads with thrd_create, which this compiler's
# ThreadSanitizer does not intercept, and its first allocation there crashes.
TSAN_TESTS ?= Channel|Scheduler|FileEvents|Manager|Filter|Allow|SigningStage|Sequence|MultiPublisher|FilePublisherTest|BufferTest|CommandContext|Program|Profile|ProcRegistry|WirePool|ProcessSource|NativeWatch|Filesystem|Heartbeat|CommandRecord|DownloadCollector|YaraScanCollector|FIMCollector|ARPSpoofing|NeighbourWatch|DnsCapture|DNSSecurity|Connectivity|NTPMonitor|Browser|WebSecurity|LogTamper|USBCollector|UEventWatch|SelfProtect|Rootkit\.|Status\.
# The test programs that hold them: the ThreadSanitizer build makes only these.
TSAN_TARGETS ?= base_test cmdutil_test collector_test collectors_test kernel_test profile_test \
	publisher_test response_test security_test ucef_test agent_test

LINT_DIR  ?= build-lint

.PHONY: setup build build-asan build-release build-tsan build-fuzz test test-tsan fuzz bench run clean format lint package

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR) $(DEBUG_INFO) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# At -O1: the suite runs faster than at -O0 and the sanitizers still see every access; the
# assertions stay on.
build-asan: setup
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" -DKESTI_SANITIZE=ON -DKESTI_BENCH=OFF $(WERROR) $(DEBUG_INFO) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)

build-release: setup
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTI_TESTS=OFF $(WERROR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)

build-tsan: setup
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTI_TSAN=ON -DKESTI_BENCH=OFF $(WERROR) $(DEBUG_INFO) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TARGETS)

test-tsan: build-tsan
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --test-dir $(TSAN_DIR) -j $(JOBS) --output-on-failure -R '$(TSAN_TESTS)'

build-fuzz: setup
	@CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTI_FUZZ=ON -DKESTI_TESTS=OFF $(WERROR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target config_fuzz duration_fuzz json_fuzz buffer_fuzz kernel_fuzz command_fuzz

# Each fuzz target for FUZZ_SECONDS seconds (corpora in build-fuzz/corpus).
fuzz: build-fuzz
	@for t in config duration json buffer kernel command; do \
		mkdir -p $(FUZZ_DIR)/corpus/$$t; \
		echo "== $$t"; \
		$(FUZZ_DIR)/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
			$(FUZZ_DIR)/corpus/$$t 2>&1 | grep -E 'Done|stat::number_of_executed_units|ERROR|SUMMARY' || exit 1; \
	done

# Benchmarks, in a Release build.
bench: build-release
	@$(BENCH_DIR)/bench/micro_bench
	@$(BENCH_DIR)/bench/pipeline_bench
	@$(BENCH_DIR)/bench/kafka_bench
	@$(BENCH_DIR)/bench/hash_bench
	@$(BENCH_DIR)/bench/yara_bench
	@$(BENCH_DIR)/bench/netconn_bench
	@$(BENCH_DIR)/bench/beacon_bench
	@$(BENCH_DIR)/bench/dns_bench
	@$(BENCH_DIR)/bench/auth_bench
	@$(BENCH_DIR)/bench/rootkit_bench
	@$(BENCH_DIR)/bench/verify_bench
	@$(BENCH_DIR)/bench/command_flood_bench

# The whole suite once, under AddressSanitizer + UBSan, after the Release build of the product
# (its own optimiser warnings are errors too). The tree is compiled as few times as that needs:
# the Release build leaves the tests out, the sanitizer build the benchmarks.
test: build-release build-asan
	@echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(ASAN_DIR) -j $(JOBS) --output-on-failure
	@echo "== the Debian package (contents, lintian, maintainer scripts)"
	@cd $(BENCH_DIR) && cpack -G DEB >/dev/null
	@tests/packaging/package_test.sh $(BENCH_DIR)/kesti-agent_0.2.0_amd64.deb

# Runs the agent in the foreground with the example configuration (Ctrl-C stops it).
# The Debian package, from the Release build: build-release/kesti-agent_<version>_<arch>.deb.
package: build-release
	@cd $(BENCH_DIR) && cpack -G DEB >/dev/null && ls $(CURDIR)/$(BENCH_DIR)/*.deb

run: build
	@mkdir -p run/events
	$(BUILD_DIR)/src/agent/kesti-agent -config examples/agent.yaml

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

# The naming rule (.clang-tidy) over the product's sources, from a compilation database; the
# kernel library is built first for the probe's generated header.
lint: setup
	@cmake -S . -B $(LINT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKESTI_TESTS=OFF -DKESTI_BENCH=OFF >/dev/null
	@cmake --build $(LINT_DIR) -j $(JOBS) --target kesti_kernel >/dev/null
	@run-clang-tidy -p $(LINT_DIR) -j $(JOBS) -quiet '$(CURDIR)/src/' >$(LINT_DIR)/lint.log 2>&1 \
		|| { grep -E 'error:|warning:' $(LINT_DIR)/lint.log; exit 1; }
	@echo "lint: clean"

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(BENCH_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(LINT_DIR) run
