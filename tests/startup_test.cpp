// Start-up: image head, mode stacks, VFP, BSS clearing, entry to main.
#include "firmware_fixture.h"

#include <algorithm>
#include <memory>
#include <span>

namespace fwtest {
namespace {

// Runs the firmware image in an emulated ARM machine and checks what its start-up code leaves
// behind. The first tests load the image or boot it to main, then inspect vectors, stack pointers,
// VFP registers and memory. The parameterised tests select core 1, 2 or 3, plant known stack
// pointers, hook main and log RAM accesses, and then demand that the run left no mark on any of
// these. Where before is compared with after, the snapshot must be taken between loading and
// running.
class StartupTest : public FirmwareTest {};

TEST_F(StartupTest, ImageHeadPublishesResultAndCommandAreas)
{
    load();
    EXPECT_EQ(word(0x00100040), 0x04330000u) << "result area word";
    EXPECT_EQ(word(0x00100050), 0x04340000u) << "command area word";
    EXPECT_EQ(sym("_JorvResetHandler"), 0x00100060u);
    EXPECT_EQ(sym("__JorvProgramStart"), 0x00100060u);
    // The encoding is an ARM branch with a word offset of -2. The PC reads 8 bytes ahead, so the
    // target is 0x14 + 8 - 8, the vector itself.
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
    // SP is banked by mode, so reading the current one would cover supervisor mode alone.
    for (const auto &s : stacks)
        EXPECT_EQ(machine().bankedSp(s.mode), sym(s.end)) << "mode 0x" << std::hex << s.mode;
    // The comparisons above only tie each pointer to its end symbol; these sizes catch a stack
    // that was shrunk or moved together with its symbol.
    EXPECT_EQ(sym("__svc_stack_end") - sym("__svc_stack_start"), 0x8000u);
    EXPECT_EQ(sym("__sys_stack_end") - sym("__sys_stack_start"), 0x8000u);
    EXPECT_EQ(sym("__irq_stack_end") - sym("__irq_stack_start"), 0x100u);
}

TEST_F(StartupTest, VfpIsEnabledWithFlushToZeroAndDefaultNan)
{
    boot();
    // Bit 30 is the VFP enable bit, and equality demands that no other bit is set.
    EXPECT_EQ(machine().reg(UC_ARM_REG_FPEXC), 0x40000000u);
    // Bits 24 and 25 are flush-to-zero and default NaN. The zeros elsewhere also mean
    // round-to-nearest and no exception flag raised on the way to main.
    EXPECT_EQ(machine().reg(UC_ARM_REG_FPSCR), 0x03000000u);
}

TEST_F(StartupTest, BssIsClearedAndTheUnclearedRegionsKeepTheirContents)
{
    load();
    const uint32_t bss = sym("__bss_start");
    // Rounds up to a word boundary, for example 0x1001 to 0x1004, so the padding after an
    // unaligned end must be zero too.
    const uint32_t bssEnd = (sym("__bss_end") + 3) & ~3u;
    const uint32_t stacks = sym("__svc_stack_start");
    // These 16 bytes are at the low end of a stack that grows down, so ordinary pushes before main
    // do not reach them.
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

// Every data access the CPU makes to RAM while the log lives.
class RamAccessLog {
public:
    explicit RamAccessLog(sim::Machine &machine) : machine_(machine)
    {
        uc_hook_add(machine_.engine(), &hook_, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                    reinterpret_cast<void *>(&onAccess), this, 0, sim::Machine::kRamSize - 1);
    }
    ~RamAccessLog() { uc_hook_del(machine_.engine(), hook_); }
    // The engine holds this object's address as callback data, and a copy would delete the same
    // hook twice.
    RamAccessLog(const RamAccessLog &) = delete;
    RamAccessLog &operator=(const RamAccessLog &) = delete;

    std::vector<uint32_t> writes, reads;

private:
    static void onAccess(uc_engine *, uc_mem_type type, uint64_t address, int, int64_t, void *user)
    {
        auto *self = static_cast<RamAccessLog *>(user);
        (type == UC_MEM_WRITE ? self->writes : self->reads).push_back(static_cast<uint32_t>(address));
    }
    sim::Machine &machine_;
    uc_hook hook_{};
};

class OtherCoreTest : public FirmwareTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    // Starts the image as the core under test, with a log of its accesses.
    void start()
    {
        machine().setCore(GetParam());
        load();
        // The host leaves a recognisable stack pointer in every mode.
        const uint32_t cpsr = machine().reg(UC_ARM_REG_CPSR);
        // The mode bits choose which banked SP the next write reaches. Each mode gets its own
        // value, 0x5A5A0011 for mode 0x11, so a swapped pointer shows as well as an overwritten
        // one.
        for (uint32_t mode : kModes) {
            machine().setReg(UC_ARM_REG_CPSR, (cpsr & ~0x1Fu) | mode);
            machine().setReg(UC_ARM_REG_SP, 0x5A5A0000u + mode);
            hostSp_.push_back(0x5A5A0000u + mode);
        }
        machine().setReg(UC_ARM_REG_CPSR, cpsr);
        machine().onReach(sym("main"), [this] { reachedMain_ = true; });
        // Logging starts last, so that the set-up above is not charged to the core.
        log_ = std::make_unique<RamAccessLog>(machine());
        trace().clear();
    }
    // A core other than 0 must stay in the park loop: no store anywhere, no
    // load outside the code (its literal words) but the word at 0 once
    // released, no peripheral, no main.
    void expectItStayedParked(bool released = false)
    {
        const uint32_t core = GetParam();
        EXPECT_FALSE(reachedMain_) << "wandering core: core " << core << " reached main";
        for (uint32_t a : log_->writes)
            ADD_FAILURE() << "wandering core: core " << core << " stored to 0x" << std::hex << a
                          << " (" << machine().image().nameAt(a) << ")";
        const uint32_t codeEnd = sim::ProgramImage::kLoadAddress + machine().image().sectionSize(".text");
        for (uint32_t a : log_->reads)
            if ((a < sim::ProgramImage::kLoadAddress || a >= codeEnd) && !(released && a == 0))
                ADD_FAILURE() << "wandering core: core " << core << " loaded from 0x" << std::hex << a;
        for (const sim::BusAccess &a : trace().all())
            ADD_FAILURE() << "wandering core: core " << core << " touched a peripheral: " << trace().format(a);
        // It has no row in the stack-top table: no mode gets a stack pointer.
        for (size_t i = 0; i < std::size(kModes); ++i)
            EXPECT_EQ(machine().bankedSp(kModes[i]), hostSp_[i])
                << "wandering core: core " << core << " loaded a stack pointer for mode 0x" << std::hex << kModes[i];
    }

    static constexpr uint32_t kModes[] = {0x11, 0x12, 0x13, 0x17, 0x1B, 0x1F};
    std::vector<uint32_t> hostSp_;

    bool reachedMain_ = false;
    // Destroyed before the FirmwareTest base, so the hook is removed while whatever that base owns
    // still exists.
    std::unique_ptr<RamAccessLog> log_;
};

TEST_P(OtherCoreTest, ParksInTheStartUpLoopTouchingNothing)
{
    start();
    // Running out of time is the pass here, since a park loop has no end of its own.
    const sim::StopReason stop = machine().run(50ms);
    EXPECT_EQ(stop.kind, sim::StopKind::Watchdog) << stop.describe();
    EXPECT_EQ(machine().image().nameAt(stop.pc), "Core1Waiting") << stop.describe();
    EXPECT_EQ(machine().reg(UC_ARM_REG_CPSR) & 0xFFu, 0xD3u) << "supervisor mode, IRQ and FIQ masked";
    expectItStayedParked();
}

TEST_P(OtherCoreTest, LeavesOnlyThroughTheReleaseWordToTheAddressHeldAtZero)
{
    start();
    const uint8_t release = 0xA5;
    machine().writeMemory(sim::Machine::kReleaseWord, std::span(&release, 1));
    // The target is planted before the core runs again, so stopping inside this symbol shows that
    // the jump used the word at 0.
    machine().writeWord(0, sym("stop"));
    const sim::StopReason stop = machine().run(2s);
    EXPECT_EQ(stop.kind, sim::StopKind::Exception) << stop.describe();
    EXPECT_EQ(machine().image().nameAt(stop.pc), "stop") << stop.describe();
    expectItStayedParked(true);
}

INSTANTIATE_TEST_SUITE_P(Cores, OtherCoreTest, ::testing::Values(1u, 2u, 3u),
                         [](const auto &info) { return "core" + std::to_string(info.param); });

}  // namespace
}  // namespace fwtest
