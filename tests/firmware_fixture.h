// Shared fixture: an emulated SoC running the real programmer image.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "soc.h"

namespace fwtest {

using namespace std::chrono_literals;

// The image sets built for tests: "small" (fast), "default" (the documented
// set, about 68 MB), "none" (no embedded images).
std::string imagePath(const std::string &set, const std::string &file = "fwprog.elf");
// Loads an image once per test process.
const sim::ProgramImage &programImage(const std::string &set);

// Runs a shell command; its exit status and its output (stdout and stderr).
struct CommandRun {
    int status;
    std::string output;
};
CommandRun runCommand(const std::string &command);

// Names the instances of a case table by each case's `name`, with every
// character GoogleTest does not take in a test name turned into '_'.
struct CaseName {
    template <class Info>
    std::string operator()(const Info &info) const
    {
        std::string n = info.param.name;
        for (char &ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    }
};

class FirmwareTest : public ::testing::Test {
protected:
    sim::Soc soc;

    sim::Machine &machine() { return soc.machine(); }

    // Loads an image set into the machine (RAM pre-filled with the
    // untouched pattern above the image).
    void load(const std::string &set = "small");
    // Loads and runs start-up to the first instruction of main; the test
    // fails at once if that does not happen.
    void boot(const std::string &set = "small");
    // Runs the whole program from the load address.
    sim::StopReason runAll(std::chrono::milliseconds timeout = 60s);

    // Calls a firmware function by name; integer and pointer arguments.
    sim::CallResult call(const std::string &function, std::initializer_list<uint32_t> args = {},
                         std::chrono::milliseconds timeout = 2s);
    // Calls and expects a normal return; gives the result register.
    int32_t callOk(const std::string &function, std::initializer_list<uint32_t> args = {},
                   std::chrono::milliseconds timeout = 2s);

    uint32_t sym(const std::string &name) { return machine().symbol(name); }

    // Scratch memory for test buffers, above the program's memory; every
    // allocation is aligned as asked and never reused within a test.
    uint32_t alloc(uint32_t size, uint32_t align = 32);
    uint32_t place(const std::vector<uint8_t> &bytes, uint32_t align = 32);
    uint32_t placeString(const std::string &text);
    std::vector<uint8_t> read(uint32_t address, uint32_t size)
    {
        return machine().readMemory(address, size);
    }
    uint32_t word(uint32_t address) { return machine().readWord(address); }

    const std::string &console() { return soc.uart().console(); }
    sim::BusTrace &trace() { return machine().bus().trace(); }

private:
    uint32_t scratchNext_ = sim::Machine::kScratchBase;
};

}  // namespace fwtest
