# The README's commands. `make run` and `make test` do all set-up on a fresh machine.
.PHONY: all setup build run test tsan asan bench fuzz stress clean

JOBS ?= $(shell nproc)
EXAMPLE ?= examples/chain.json

all: build

setup:
	@bash scripts/setup

build: setup
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

# Eight frames of the example graph, two in flight at once, on two workers; the log goes to the terminal.
run: build
	build/rel/quarn-core --json $(EXAMPLE) --dylib build/rel/quarn_python_bridge.so --output stdout \
	  --workers 2 --slots 2 --max-frames 8

# Test programs run side by side, as many as the CPUs this process may use (nproc counts only
# those: 2 under `taskset -c 6,7`). More at once end the whole run somewhat sooner, as many tests
# wait on a program they started or on a clock, but a concurrency test keeps several pool threads
# busy and then runs several times longer, its threads waiting for the other programs'.
TEST_JOBS ?= $(JOBS)

test: build
	ctest --preset default -j $(TEST_JOBS)

tsan: setup
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

asan: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

bench: build
	cmake --build --preset default --target benches -j $(JOBS)
	@for b in build/rel/*_bench; do if [ -x "$$b" ]; then "$$b" --benchmark_min_time=0.2; fi; done

FUZZ_SECONDS ?= 60
# A graph file of at most 4 KiB may make the loader hold its largest init object (16 Mi values of
# 24 bytes) and no more: memory beyond this is a fault.
FUZZ_RSS_MB ?= 768
fuzz: setup
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@for f in build/fuzz/*_fuzz; do \
	  if [ -x "$$f" ]; then \
	    n=$$(basename $$f); d=quarn-core/fuzz/$${n%_fuzz}.dict; dict=""; \
	    [ -f "$$d" ] || d=quarn-core/fuzz/graph.dict; \
	    [ -f "$$d" ] && dict="-dict=$$d"; \
	    mkdir -p build/fuzz/corpus/$$n; \
	    echo "== $$n"; \
	    "$$f" build/fuzz/corpus/$$n quarn-core/tests/fixtures quarn-core/tests/fixtures/errors \
	      quarn-core/tests/fixtures/compile $$dict \
	      -max_total_time=$(FUZZ_SECONDS) -timeout=30 -rss_limit_mb=$(FUZZ_RSS_MB) -max_len=4096 || exit 1; \
	  fi; \
	done

# The long graph campaign: COUNT generated graphs from SEED run by the built program, three option
# sets each, graphs of known hang shapes included (their failures are listed, not failed), then the
# in-process random-shape test on COUNT / 10 graphs. Failing graphs land in build/rel/campaign-failures.
SEED ?= 1
COUNT ?= 2000
stress: build
	cd build/rel && QUARN_CAMPAIGN_SEED=$(SEED) QUARN_CAMPAIGN_COUNT=$(COUNT) QUARN_CAMPAIGN_ALL=1 \
	  ./campaign_test --gtest_filter='ProgramCampaign*'
	cd build/rel && QUARN_STRESS_SEED=$(SEED) QUARN_STRESS_SEEDS=$$(( $(COUNT) / 10 + 1 )) \
	  ./random_shapes_stress_concurrency_test

clean:
	rm -rf build
