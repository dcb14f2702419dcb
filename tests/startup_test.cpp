// Start-up: image head, mode stacks, VFP, BSS clearing, entry to main.
#include "firmware_fixture.h"

#include <algorithm>

namespace fwtest {
namespace {

class StartupTest : public FirmwareTest {};

TEST_F(StartupTest, ImageHeadPublishesResultAndCommandAreas)
{
    load();
    EXPECT_EQ(word(0x00100040), 0x04330000u) << "result area word";
    EXPECT_EQ(word(0x00100050), 0x04340000u) << "command area word";
    EXPECT_EQ(sym("_JorvResetHandler"), 0x00100060u);
    EXPECT_EQ(sym("__JorvProgramStart"), 0x00100060u);
    EXPECT_EQ(word(0x00100014), 0xEAFFFFFEu) << "reserved vector branches to itself";
}

TEST_F(StartupTest, EveryModeGetsItsStackAndMainRunsInSupervisorModeMasked)
{
    boot();
    const struct {
        uint32_t mode;
        const char *end;
        uint32_t top;
    } stacks[] = {
        {0x13, "__svc_stack_end", 0}, {0x12, "__irq_stack_end", 0}, {0x11, "__fiq_stack_end", 0},
        {0x1B, "__und_stack_end", 0}, {0x17, "__abt_stack_end", 0}, {0x1F, "__sys_stack_end", 0},
    };
    const uint32_t cpsr = machine().reg(UC_ARM_REG_CPSR);
    EXPECT_EQ(cpsr & 0x1Fu, 0x13u) << "supervisor mode at main";
    EXPECT_EQ(cpsr & 0xC0u, 0xC0u) << "IRQ and FIQ masked at main";
    for (const auto &s : stacks)
        EXPECT_EQ(machine().bankedSp(s.mode), sym(s.end)) << "mode 0x" << std::hex << s.mode;
    EXPECT_EQ(sym("__svc_stack_end") - sym("__svc_stack_start"), 0x8000u);
    EXPECT_EQ(sym("__sys_stack_end") - sym("__sys_stack_start"), 0x8000u);
    EXPECT_EQ(sym("__irq_stack_end") - sym("__irq_stack_start"), 0x100u);
}

TEST_F(StartupTest, VfpIsEnabledWithFlushToZeroAndDefaultNan)
{
    boot();
    EXPECT_EQ(machine().reg(UC_ARM_REG_FPEXC), 0x40000000u);
    EXPECT_EQ(machine().reg(UC_ARM_REG_FPSCR), 0x03000000u);
}

TEST_F(StartupTest, BssIsClearedAndTheUnclearedRegionsKeepTheirContents)
{
    load();
    const uint32_t bss = sym("__bss_start");
    const uint32_t bssEnd = (sym("__bss_end") + 3) & ~3u;
    const uint32_t stacks = sym("__svc_stack_start");
    const auto before = read(stacks, 16);
    const sim::StopReason stop = machine().bootToMain(5s);
    ASSERT_EQ(stop.kind, sim::StopKind::ReachedMain) << stop.describe();
    const auto cleared = read(bss, bssEnd - bss);
    EXPECT_EQ(std::count(cleared.begin(), cleared.end(), 0), static_cast<long>(cleared.size()));
    EXPECT_EQ(read(stacks, 16), before) << "stacks are not cleared";
    const auto result = read(0x04330000, 68);
    EXPECT_EQ(std::count(result.begin(), result.end(), sim::Machine::kUntouchedByte), 68)
        << "result area keeps what memory held";
}

}  // namespace
}  // namespace fwtest
