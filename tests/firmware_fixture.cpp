#include "firmware_fixture.h"

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <memory>

namespace fwtest {

std::string imagePath(const std::string &set, const std::string &file)
{
    return std::string(FW_DIR) + "/" + set + "/" + file;
}

const sim::ProgramImage &programImage(const std::string &set)
{
    static std::map<std::string, std::unique_ptr<sim::ProgramImage>> cache;
    auto &slot = cache[set];
    if (!slot) slot = std::make_unique<sim::ProgramImage>(sim::ProgramImage::load(imagePath(set)));
    return *slot;
}

CommandRun runCommand(const std::string &command)
{
    CommandRun run{-1, {}};
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

void FirmwareTest::load(const std::string &set)
{
    machine().load(programImage(set));
}

void FirmwareTest::boot(const std::string &set)
{
    load(set);
    const sim::StopReason stop = machine().bootToMain(5s);
    ASSERT_EQ(stop.kind, sim::StopKind::ReachedMain) << stop.describe();
}

sim::StopReason FirmwareTest::runAll(std::chrono::milliseconds timeout)
{
    return machine().run(timeout);
}

sim::CallResult FirmwareTest::call(const std::string &function,
                                   std::initializer_list<uint32_t> args,
                                   std::chrono::milliseconds timeout)
{
    const std::vector<uint32_t> list(args);
    return machine().call(function, list, timeout);
}

int32_t FirmwareTest::callOk(const std::string &function, std::initializer_list<uint32_t> args,
                             std::chrono::milliseconds timeout)
{
    const sim::CallResult r = call(function, args, timeout);
    EXPECT_TRUE(r.returned()) << function << ": " << r.stop.describe();
    return r.value();
}

uint32_t FirmwareTest::alloc(uint32_t size, uint32_t align)
{
    uint32_t at = (scratchNext_ + align - 1) & ~(align - 1);
    scratchNext_ = at + size;
    if (scratchNext_ > sim::Machine::kScratchEnd) throw std::runtime_error("scratch memory full");
    return at;
}

uint32_t FirmwareTest::place(const std::vector<uint8_t> &bytes, uint32_t align)
{
    const uint32_t at = alloc(static_cast<uint32_t>(bytes.size()), align);
    machine().writeMemory(at, bytes);
    return at;
}

uint32_t FirmwareTest::placeString(const std::string &text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return place(bytes, 4);
}

}  // namespace fwtest
