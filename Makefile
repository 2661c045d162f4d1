# The two commands of the README. Everything else is CMake's.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc)
# A sanitized batch of test files takes up to about 3.2 GB to compile and a sanitized link about
# 2.5 GB; the sanitizer build runs no more jobs at once than the memory holds at 3.5 GB apiece
# (CMake's pools each cap one kind of job, not the jobs of all kinds together).
SANITIZE_JOBS ?= $(shell awk -v n=$(JOBS) '/MemTotal/ { j = int($$2 / 3670016); if (j < 1) j = 1; print (j < n ? j : n) }' /proc/meminfo)

# ccache, the compiler launcher when it is installed, keys compilations on paths relative to
# this checkout instead of its absolute folder, so a fresh build folder or another clone on the
# same machine (CI builds in a new clone each time) reuses earlier compilations. The price: the
# compilation folder written into the debug info of a reused object may name that other clone.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Compilations that read a precompiled header are cached only with these: ccache cannot see the
# time macros or the #defines inside one, and the header is rebuilt (with a new time) in every
# fresh build folder.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps configure build run test build-sanitize test-sanitize stress bench clean fuzz

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what the program needs to start: itself, the clip receiver the browsers start, the HTML
# parser's and the PDF text reader's processes, and the files they read. make test builds everything.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target Quorvel QuorvelClipperHost QuorvelHtmlParser QuorvelPdfText quorvel_resources
	@$(BUILD_DIR)/src/app/qt/Quorvel

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The browser suite (label "browser") runs once, in make test: the sanitized build's server code is
# covered by the in-process tests. So does the desktop program's own system test (label "desktop"):
# the headless road and the in-process tests cover its code under the sanitizers.
# The first AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer report ends the process
# with an error, so its test fails. Set for the build too: test discovery runs the test programs.
# LeakSanitizer's scan of dynamically allocated thread-local blocks crashes on the ones GStreamer's
# plugins get when the intro animation's player loads them (the libraries linked before them fill
# the static block): not intercepting __tls_get_addr leaves those blocks unscanned, which can only
# report a leak more, never hide one.
SANITIZER_OPTIONS := ASAN_OPTIONS=abort_on_error=1:halt_on_error=1:detect_leaks=1:intercept_tls_get_addr=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp

build-sanitize: deps
	@$(SANITIZER_OPTIONS) cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON \
	  -DQUORVEL_BUILD_BENCHMARKS=OFF >/dev/null
	@$(SANITIZER_OPTIONS) cmake --build $(SANITIZE_DIR) -j $(SANITIZE_JOBS)

test-sanitize: build-sanitize
	@cd $(SANITIZE_DIR) && $(SANITIZER_OPTIONS) ctest --output-on-failure -j $(JOBS) -LE "browser|desktop"

# Races shaken out before a stop (scripts/stress says how): the suites run again and again at twice
# the cores they are given while the machine's other cores are kept busy. CI does not run it.
stress: build build-sanitize
	@$(SANITIZER_OPTIONS) BUILD_DIR=$(BUILD_DIR) SANITIZE_DIR=$(SANITIZE_DIR) scripts/stress

bench: build
	@for b in $(BUILD_DIR)/bench/*Bench; do $$b; done

# The fuzz targets (fuzz/), built with clang in a folder of their own, each run for FUZZ_SECONDS on
# its seeds (tests/fixtures/fuzz/<corpus>/, and tests/fixtures/http-corpus/ for the request parser).
# New inputs the fuzzer keeps go to $(FUZZ_DIR)/corpus/<corpus>/, the seed folders stay as they are;
# a crash, hang or sanitizer report stops the run with the input written to $(FUZZ_DIR)/artifacts/.
# Not part of CI's run. The libraries are compiled with the fuzzer's coverage and both sanitizers
# (but not the function-type check, which clang 14 cannot compile with coverage in coroutines).
FUZZ_DIR ?= build-fuzz-clang
FUZZ_SECONDS ?= 60
FUZZ_RSS_MB ?= 2048
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function,vptr -fno-sanitize-recover=all -fno-omit-frame-pointer
# Each entry is target:corpus, or target:corpus:bytes for a target whose inputs are bounded
# otherwise than by the 64 KB every other one gets: longer for the faults that need them (a property
# list nested a hundred thousand levels deep, a page whose formatting elements the parser reopens ten
# thousand times), shorter for a reader the program never gives more (a search query: 500
# characters). libFuzzer's length control would keep the inputs near the largest seed for the whole
# run; it is off (-len_control=0), so inputs of every length up to those bytes are tried from the
# start, beside the deep and wide seeds. The time an input may take grows with the bytes (a second
# for each 64 KB, and at least one): a linear reader passes it under the sanitizers at any length, a
# quadratic one not.
FUZZERS := HttpRequestFuzzer:http-corpus SearchQueryFuzzer:search-query:4096 ClipFileFuzzer:clip-file \
  NativeMessagingFuzzer:native-messaging MailMessageFuzzer:mail-message:2097152 \
  PropertyListFuzzer:property-list:2097152 HtmlTextFuzzer:html-text:1048576 ChatStreamFuzzer:chat-stream \
  JsonIdRewriteFuzzer:json-id-rewrite WebFormFuzzer:web-form MarkupScanFuzzer:markup-scan \
  HttpAnswerFuzzer:http-answer ImageDecoderFuzzer:image-decoder MarkdownPiecesFuzzer:markdown-pieces:1048576

fuzz: deps
	@command -v clang++ >/dev/null || { echo "make fuzz: needs clang with libFuzzer (apt-get install clang)"; exit 1; }
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCHMARKS=OFF \
	  "-DCMAKE_C_FLAGS=$(FUZZ_FLAGS)" "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target quorvel_fuzzers
	@mkdir -p $(FUZZ_DIR)/artifacts
	@for pair in $(FUZZERS); do \
	  target=$${pair%%:*}; corpus=$${pair#*:}; maxlen=65536; \
	  case $$corpus in *:*) maxlen=$${corpus#*:}; corpus=$${corpus%%:*};; esac; \
	  timeout=$$(( maxlen / 65536 )); [ $$timeout -ge 1 ] || timeout=1; \
	  seeds=tests/fixtures/fuzz/$$corpus; [ -d $$seeds ] || seeds=tests/fixtures/$$corpus; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$corpus; \
	  echo "== $$target: $(FUZZ_SECONDS) s"; \
	  $(FUZZ_DIR)/fuzz/$$target -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=$(FUZZ_RSS_MB) -timeout=$$timeout \
	    -max_len=$$maxlen -len_control=0 -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/artifacts/$$target- \
	    $(FUZZ_DIR)/corpus/$$corpus $$seeds || exit 1; \
	done

clean:
	@rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
