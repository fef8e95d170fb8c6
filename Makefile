# Thin front over CMake. Every target first installs what is missing (Debian packages).
BUILD ?= build
JOBS ?= $(shell nproc)
IMAGE ?= expe_txrx

.PHONY: all bench-build test run bench flash bootstrap clean sanitize-build sanitize fuzz

all: bootstrap
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

# The bench program and the deliverable images only: what the tour and `make bench` need
# (the tests and the images that only tests use come with `make all` and `make test`).
bench-build: bootstrap
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS) --target expe-bench expe-bench-speed expe-bench-debugger-speed

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The tests again under AddressSanitizer and UndefinedBehaviorSanitizer, in a second build
# made with clang, which also replays the fuzz targets' kept corpora; any report fails.
SANITIZE_BUILD ?= build-sanitize
FUZZ_SECONDS ?= 60
sanitize-build: bootstrap
	@test -f $(SANITIZE_BUILD)/build.ninja || cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DSANITIZE=ON -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)

sanitize: sanitize-build
	UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# Fuzzes the ELF reader, the scenario reader and the option parser, FUZZ_SECONDS each.
fuzz: sanitize-build
	scripts/fuzz.sh $(SANITIZE_BUILD) $(FUZZ_SECONDS)

run: bench-build
	$(BUILD)/bin/expe-bench tour $(BUILD)/fw/expe_txrx.elf

bench: bench-build
	$(BUILD)/bin/expe-bench-speed $(BUILD)/fw $(BUILD)/bin
	$(BUILD)/bin/expe-bench-debugger-speed $(BUILD)/fw

# Writes an image to the board through an ST-LINK. The chip is taken under reset, since a
# debugger cannot attach to it in Stop 2 or Shutdown.
flash: bootstrap
	@command -v openocd >/dev/null || { sudo=""; [ "$$(id -u)" -ne 0 ] && sudo=sudo; $$sudo apt-get install -y -qq openocd; }
	$(MAKE) all
	openocd -f board/st_nucleo_l4.cfg -c "reset_config srst_only srst_nogate connect_assert_srst" \
	  -c "program $(BUILD)/fw/$(IMAGE).elf verify reset exit" \
	  || { echo "make flash: OpenOCD could not write $(IMAGE) (is an ST-LINK with the board connected?)"; exit 1; }

bootstrap:
	@scripts/bootstrap.sh

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
