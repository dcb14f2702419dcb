# The two commands a newcomer needs:
#   make run    build the programmer image and the emulator, run the
#               programmer on the default image set
#   make test   build everything and run the whole test suite
#
# On a fresh machine missing packages are installed when you are root
# (apt-get); otherwise the exact install command is printed.

BUILD    ?= build
JOBS     ?= $(shell nproc 2>/dev/null || echo 4)
RUN_ARGS ?=

PACKAGES := cmake g++ make pkg-config gcc-arm-none-eabi libnewlib-arm-none-eabi \
            libstdc++-arm-none-eabi-newlib libunicorn-dev libelf-dev libgtest-dev \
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

run: build
	$(BUILD)/fwprog-sim $(RUN_ARGS) $(BUILD)/fw/default/fwprog.bin

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# One measured run of the default image set on a new NAND part.
bench: build
	$(BUILD)/fwprog-bench $(BUILD)/fw/default/fwprog.elf $(BUILD)/bench-nand.img

clean:
	rm -rf $(BUILD)
