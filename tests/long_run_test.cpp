// Runs longer than the CPU emulator's own limits: a guest that keeps the
// emulator translating fresh code for many seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "soc.h"

namespace fwtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The CPU emulator holds the host code it translated in a buffer of 1 GiB
// that only a flush empties. This program runs once through 1.5 MiB of
// distinct NEON loads (each becomes about 3 KiB of host code: more than the
// buffer holds, reached after about 10 s) and then branches to 0.
TEST(LongRunTest, AProgramThatTranslatesMoreCodeThanTheEmulatorBufferHoldsRunsToItsEnd)
{
    const std::vector<uint32_t> enableNeon = {
        0xE3A0060F,  // mov r0, #0xF00000: CPACR, cp10 and cp11 full access
        0xEE010F50,  // mcr p15, 0, r0, c1, c0, 2
        0xF57FF06F,  // isb
        0xE3A00101,  // mov r0, #0x40000000: FPEXC.EN
        0xEEE80A10,  // vmsr fpexc, r0
        0xE3A00511,  // mov r0, #0x04400000: what the loads read
    };
    constexpr uint32_t kLoads = (3u << 20) / 2 / 4;
    constexpr uint32_t kLoad = 0xF420000F;   // vld4.8 {d0-d3}, [r0]
    constexpr uint32_t kEnd = 0xE3A0F000;    // mov pc, #0
    std::vector<uint32_t> words = enableNeon;
    words.insert(words.end(), kLoads, kLoad);
    words.push_back(kEnd);

    const fs::path dir = fs::path(TEST_TMP_DIR) / "long-run";
    fs::create_directories(dir);
    const fs::path image = dir / "fresh-code.bin";
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char *>(words.data()), static_cast<std::streamsize>(words.size() * 4));

    sim::Soc soc;
    soc.machine().load(sim::ProgramImage::load(image));
    fs::remove_all(dir);
    const sim::StopReason stop = soc.machine().run(100s);
    EXPECT_EQ(stop.kind, sim::StopKind::EndAtZero) << stop.describe();
}

}  // namespace
}  // namespace fwtest
