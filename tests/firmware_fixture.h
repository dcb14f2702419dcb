// Shared fixture: an emulated SoC running the real programmer image.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// A character device of the test's own for the cases that give a tool a
// device: a node DIR/NAME-device of the system's /dev/NAME ("null", "full"),
// or /dev/NAME itself when no node can be made there. A tool that wrongly
// replaced or removed the device it was given then costs the test's
// directory, not the machine.
std::filesystem::path deviceNodeIn(const std::filesystem::path &dir, const std::string &name);

// The main thread of a running program sits in a system call that waits
// on one of its standard streams (fd 1 or 2): a write to it, or a wait for
// room in a descriptor. For a test that must act once a program is held by
// a reader that stopped reading.
bool waitsToWriteItsStream(int pid, int fd);

// A program started in the background, as a shell starts it (with extra
// NAME=VALUE entries added to the environment), its standard output and
// error in one pipe the test reads while it runs (or its standard error in
// a file of the test's, when given). It is killed if still running when
// the object goes.
class BackgroundRun {
public:
    BackgroundRun(const std::string &program, const std::vector<std::string> &args,
                  const std::vector<std::string> &environment = {},
                  const std::optional<std::filesystem::path> &errorFile = {});
    ~BackgroundRun();
    BackgroundRun(const BackgroundRun &) = delete;
    BackgroundRun &operator=(const BackgroundRun &) = delete;

    int pid() const { return pid_; }
    const std::string &output() const { return output_; }

    // Reads what the program prints until it has printed text; false when
    // it ends or the time passes first.
    bool waitFor(const std::string &text, std::chrono::milliseconds limit = 30s);
    // The pipe of its output is full: the program's next write to it waits
    // until the test reads.
    bool outputPipeFull() const;
    // The test stops reading for good: the program's reader has gone.
    void closeOutput();
    // Waits for the program to end without reading its output (a reader
    // that stopped reading); false when the time passes first. finish()
    // then gives its status.
    bool endsWithoutReading(std::chrono::milliseconds limit);
    // Waits until the program is stopped (SIGSTOP and its kind), reading
    // what it prints meanwhile; false when it ends or the time passes first.
    bool waitUntilStopped(std::chrono::milliseconds limit = 30s);
    // Reads to the end and waits for the program: its exit status, or -1
    // when a signal ended it or it did not end in time (then it is killed).
    int finish(std::chrono::milliseconds limit = 30s);
    // The signal that ended the program, once finish() has seen it end so.
    int endedBySignal() const { return endSignal_; }

private:
    bool readSome(int timeoutMs);  // false at the end of the output

    int pid_ = -1;
    std::optional<int> ended_;  // the raw wait status, when reaped while waiting for a stop
    int endSignal_ = 0;
    int out_ = -1;
    std::string output_;
};

// A test with a directory of its own below the build's test area
// (GROUP/TEST_NAME), made empty before the test, so tests running side by
// side never share files. A passed test removes it (no 276 MB part left
// behind); a failed one keeps its files for a look.
class ScratchDirectoryTest : public ::testing::Test {
protected:
    explicit ScratchDirectoryTest(const std::string &group)
        : dir(std::filesystem::path(TEST_TMP_DIR) / group /
              ::testing::UnitTest::GetInstance()->current_test_info()->name())
    {
    }
    void SetUp() override
    {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        if (!HasFailure()) std::filesystem::remove_all(dir);
    }

    const std::filesystem::path dir;
};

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

// Every test that runs firmware fails on a guest error (something the chip
// would punish: a byte sent into a busy transmitter, a status read before
// its operation finished, a stale cache line ...) unless it declares it.
// One step of an expected bus sequence: a read (its value compared only
// when given) or a write of a value, and what the step is for.
struct BusStep {
    bool write;
    uint32_t address;
    std::optional<uint32_t> value;
    std::string what;
};
inline BusStep busRead(uint32_t address, std::string what, std::optional<uint32_t> value = {})
{
    return {false, address, value, std::move(what)};
}
inline BusStep busWrite(uint32_t address, uint32_t value, std::string what)
{
    return {true, address, value, std::move(what)};
}

class FirmwareTest : public ::testing::Test {
protected:
    sim::Soc soc;

    void TearDown() override;
    // Declares that the test provokes guest errors whose description
    // contains `what`: those are allowed, and at least one must occur.
    void expectGuestError(const std::string &what) { expectedErrors_.push_back(what); }

    sim::Machine &machine() { return soc.machine(); }

    // Loads an image set into the machine (RAM pre-filled with the
    // untouched pattern above the image).
    void load(const std::string &set = "small");
    // Loads and runs start-up to the first instruction of main; the test
    // fails at once if that does not happen.
    void boot(const std::string &set = "small");
    // Main's pin bring-up: the board pin table, which puts the console's
    // pins on the UART (before it no console byte reaches the console).
    // Pin 54 stays a GPIO until the NAND bring-up gives it to the
    // controller (routeNandWriteProtect does what that step does).
    void bringUpPins() { callOk("JorvRTSL_GpioInit", {sym("GpioPinGrpConfig")}); }
    void routeNandWriteProtect() { callOk("JorvRTSL_GpioConfigAltFunc", {kNandWriteProtectPinId}); }
    static constexpr uint32_t kNandWriteProtectPinId = 0x2036;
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

    // Compares the accesses in the bus trace (those `keep` accepts, every
    // one without it) with the expected steps, in order; a
    // difference names the first step that is out of place.
    void expectBusSequence(const std::vector<BusStep> &expected,
                           const std::function<bool(const sim::BusAccess &)> &keep = {});

    const std::string &console() { return soc.uart().console(); }
    sim::BusTrace &trace() { return machine().bus().trace(); }

private:
    uint32_t scratchNext_ = sim::Machine::kScratchBase;
    std::vector<std::string> expectedErrors_;
};

}  // namespace fwtest
