// main's whole-data-cache sweep in both states the program may be started
// in: the caches on as the loader leaves them (start-up's BSS clear and the
// stack pushes sit dirty in the inner cache), and off after a cold reset
// (every line holds garbage). The sweep cleans and invalidates by set/way in
// the first and only invalidates in the second; each state is also run with
// the other sweep (the image with that one instruction changed), which the
// chip punishes there.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "firmware_fixture.h"
#include "result_record.h"

namespace fwtest {
namespace {

constexpr uint32_t kDccisw = 0xEE070F5Eu;  // mcr p15, 0, Rt, c7, c14, 2
constexpr uint32_t kDcisw = 0xEE070F56u;   // mcr p15, 0, Rt, c7, c6, 2
constexpr uint32_t kRtMask = 0xFFFF0FFFu;

std::string lineName(uint32_t address)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "line 0x%08X: ", address & ~31u);
    return buf;
}

struct SweepCase {
    const char *name;
    bool cachesOn;
    bool otherSweep;  // the sweep of the other entry state
};
void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.name; }

class BringUpSweepTest : public FirmwareTest, public ::testing::WithParamInterface<SweepCase> {
protected:
    // The small image, its sweep's set/way instruction for one entry state
    // replaced by the other state's when asked; RAM above the image as the
    // host leaves it (the untouched pattern).
    void loadVariant(const SweepCase &c)
    {
        soc.setCachesOn(c.cachesOn);
        sim::ProgramImage image = programImage("small");
        if (c.otherSweep) {
            const uint32_t from = c.cachesOn ? kDccisw : kDcisw, to = c.cachesOn ? kDcisw : kDccisw;
            const uint32_t fn = *image.symbol("JorvRTSL_CacheInvalidateEntireDataCache");
            const sim::Segment &seg = image.segments().front();
            uint32_t at = fn;
            for (; at < fn + 0x100; at += 4) {
                uint32_t w;
                std::memcpy(&w, &seg.bytes[at - seg.address], 4);
                if ((w & kRtMask) == from) {
                    image.patchWord(at, (w & ~kRtMask) | to);
                    break;
                }
            }
            ASSERT_LT(at, fn + 0x100) << "the sweep's instruction";
        }
        machine().load(image);
        const uint32_t bss = sym("__bss_start");
        machine().fillMemory(bss, sim::Machine::kProgramEnd - bss, sim::Machine::kUntouchedByte);
    }
    bool hasError(const std::string &what)
    {
        const auto errors = soc.guestErrors();
        return std::any_of(errors.begin(), errors.end(),
                           [&](const sim::GuestError &e) { return e.what.find(what) != std::string::npos; });
    }
};

TEST_P(BringUpSweepTest, KeepsWhatWasWrittenSinceLoadAndDropsAColdResetsGarbage)
{
    const SweepCase &c = GetParam();
    loadVariant(c);
    ASSERT_EQ(machine().bootToMain(5s).kind, sim::StopKind::ReachedMain);
    const uint32_t bss = sym("__bss_start");
    const uint32_t returnSlot = machine().reg(UC_ARM_REG_SP) - 4;  // where the sweep pushes lr
    const std::vector<uint8_t> zeros(64, 0), untouched(64, sim::Machine::kUntouchedByte);
    ASSERT_EQ(read(bss, 64), zeros) << "start-up cleared the BSS";
    EXPECT_EQ(machine().dataCache().memory(bss, 64), c.cachesOn ? untouched : zeros)
        << "with the data cache on the zeros are still only in the cache";
    const uint32_t window = sim::Machine::kResultArea - 0x8000;
    const auto windowBefore = machine().dataCache().memory(window, 0x8000);

    if (c.cachesOn && c.otherSweep) {
        expectGuestError("invalidated by set/way (DCISW) while the CPU's data cache holds it dirty");
    }
    if (!c.cachesOn && c.otherSweep) {
        expectGuestError("a clean by set/way wrote the garbage lines");
    }
    const sim::CallResult r = call("JorvRTSL_CacheInvalidateEntireDataCache", {});

    if (c.cachesOn && c.otherSweep) {
        // As on the chip: the pop reads a return address that never reached
        // memory, and the BSS zeros are lost.
        EXPECT_EQ(r.stop.kind, sim::StopKind::Unclaimed) << r.stop.describe();
        EXPECT_EQ(r.stop.address, 0xCCCCCCCCu) << r.stop.describe();
        EXPECT_EQ(read(bss, 64), untouched) << "the CPU reads memory's bytes";
        EXPECT_TRUE(hasError("invalidated by set/way (DCISW) while the CPU's data cache holds it dirty"));
        EXPECT_EQ(read(returnSlot, 4), std::vector<uint8_t>(4, sim::Machine::kUntouchedByte))
            << "the return address was lost with its line";
        return;
    }
    ASSERT_TRUE(r.returned()) << r.stop.describe();
    EXPECT_EQ(read(bss, 64), zeros);
    EXPECT_EQ(machine().dataCache().memory(bss, 64), zeros) << "memory holds the zeros";
    const auto windowAfter = machine().dataCache().memory(window, 0x8000);
    if (!c.cachesOn && c.otherSweep) {
        EXPECT_EQ(windowAfter, std::vector<uint8_t>(0x8000, sim::DataCache::kColdGarbage))
            << "every garbage line reached memory";
        char what[120];
        std::snprintf(what, sizeof what, "corrupted there (1024 lines, the last 0x%08X)", window + 0x7FE0);
        EXPECT_TRUE(hasError(lineName(window) + "a clean by set/way wrote the garbage lines held since the cold reset"));
        EXPECT_TRUE(hasError(what));
    } else {
        EXPECT_EQ(windowAfter, windowBefore) << "no line of garbage reached memory";
    }
}

INSTANTIATE_TEST_SUITE_P(EntryStates, BringUpSweepTest,
                         ::testing::Values(SweepCase{"caches_on_clean_and_invalidate", true, false},
                                           SweepCase{"caches_on_invalidate_only", true, true},
                                           SweepCase{"cold_reset_invalidate", false, false},
                                           SweepCase{"cold_reset_clean_and_invalidate", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The whole run of the small set in each entry state: the console, the
// record as the host reads it (from memory) and no guest error.
class EntryStateRunTest : public FirmwareTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EntryStateRunTest, TheWholeRunSucceedsAndLeavesTheRecordInMemory)
{
    soc.setCachesOn(GetParam());
    load();
    const sim::StopReason stop = runAll(60s);
    ASSERT_TRUE(stop.normalEnd()) << stop.describe();
    EXPECT_NE(console().find("\r\n\t- Program Terminated: SUCCESS -\r\n"), std::string::npos) << console();
    const auto record = sim::ResultRecord::decode(machine().readAsHost(sim::Machine::kResultArea, 68));
    EXPECT_EQ(record.magic, sim::ResultRecord::kMagic);
    EXPECT_TRUE(record.allSucceeded());
    EXPECT_TRUE(record.programmed(7)) << "the kernel";
}

INSTANTIATE_TEST_SUITE_P(EntryStates, EntryStateRunTest, ::testing::Values(true, false),
                         [](const auto &info) { return std::string(info.param ? "caches_on" : "cold_reset"); });

}  // namespace
}  // namespace fwtest
