# Thin wrapper over the CMake presets (CMakePresets.json) and CTest. `make
# demo` runs the end-to-end example, `make test` the whole test suite; both
# install missing Debian packages first. The build folders are the presets'
# (BUILD and ASAN_BUILD move them).
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test demo sanitize tsan consumer clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	cmake --preset default -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	bash examples/demo.sh $(BUILD)

sanitize: deps
	cmake --preset asan -B $(ASAN_BUILD) $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The threaded reads (chunk reader, batch look-ups, sampling path) under ThreadSanitizer (HDF5 and netCDF are not
# instrumented; every call into them is under the library's lock). The
# tests fork a reading child, which must be allowed to start threads.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEWICK_WERROR=ON -DBRINDLEWICK_SANITIZE_THREAD=ON -DBRINDLEWICK_TOOLS=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target chunk_reader_test chunk_damage_test chunk_reader_safety_test fork_time_axis_test nc_gridutils_batch_test grid_sample_test grid_sample_held_test
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 die_after_fork=0" ctest --output-on-failure -j $(JOBS) -R '^(ChunkReaderTest|ChunkDamageTest|ChunkReaderSafetyTest|ForkTimeAxisTest|BatchTest|GridSampleTest|HeldCallTest)\.'

# The packaging check, one test of the suite (test/find-package-test).
consumer: build
	ctest --test-dir $(BUILD) --output-on-failure -R '^consumer$$'

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
