# The two commands a newcomer needs:
#   make run    build the default set's programmer image, its image set and
#               the runner (not the test suite), run the programmer on it
#   make test   build everything and run the whole test suite
#
# On a fresh machine missing packages are installed when you are root
# (apt-get); otherwise the exact install command is printed.

BUILD    ?= build
JOBS     ?= $(shell nproc 2>/dev/null || echo 4)
RUN_ARGS ?=

# No "Entering directory" lines from the nested makes of the cmake build.
MAKEFLAGS += --no-print-directory

# What `make run` needs: the runner and the image with the default set.
RUN_TARGETS   := fwprog-sim firmware-default
BENCH_TARGETS := fwprog-bench firmware-default

PACKAGES := cmake g++ make pkg-config gcc-arm-none-eabi libnewlib-arm-none-eabi \
            libstdc++-arm-none-eabi-newlib libunicorn-dev libgtest-dev \
            device-tree-compiler

.PHONY: all run test bench deps build clean

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null \
	      || { echo "error: apt-get could not install:$$missing"; exit 1; }; \
	  else \
	    echo "error: missing packages:$$missing"; \
	    echo "install them with: sudo apt-get install$$missing"; \
	    exit 1; \
	  fi; \
	fi

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	$(BUILD)/fwprog-sim $(RUN_ARGS) $(BUILD)/fw/default/fwprog.bin

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# One measured run of the default image set on a new NAND part.
bench: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target $(BENCH_TARGETS)
	$(BUILD)/fwprog-bench $(BUILD)/fw/default/fwprog.elf $(BUILD)/bench-nand.img

clean:
	rm -rf $(BUILD)
