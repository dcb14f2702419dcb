// The CPU's own rules as the chip keeps them: coprocessors 10 and 11 (VFP
// and Advanced SIMD) are denied out of reset until CPACR grants them, a
// CPACR write reaches later instructions only after a context
// synchronisation, and so do the other CP15 writes that change how later
// instructions run. Start-up's VFP set-up is run in variants of the image
// with its instructions reordered or changed; other writes run as a few
// instructions put in place of the exception stub `stop`, called after
// start-up.
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "firmware_fixture.h"

namespace fwtest {
namespace {

// Start-up's VFP set-up, word by word.
enum InitWord : uint32_t {
    kReadCpacr,    // mrc p15, 0, r1, c1, c0, 2
    kOrrAccess,    // orr r1, r1, #(0xF << 20)
    kWriteCpacr,   // mcr p15, 0, r1, c1, c0, 2
    kIsb,          // isb
    kMovEnable,    // mov r1, #0x40000000
    kWriteFpexc,   // vmsr fpexc, r1
    kMovFpscr,     // mov r1, #0x03000000
    kWriteFpscr,   // vmsr fpscr, r1
    kInitWords,
};
constexpr uint32_t kExpected[kInitWords] = {0xEE111F50u, 0xE381160Fu, 0xEE011F50u, 0xF57FF06Fu,
                                            0xE3A01101u, 0xEEE81A10u, 0xE3A01403u, 0xEEE11A10u};
constexpr uint32_t kNop = 0xE320F000u;
constexpr uint32_t kBxLr = 0xE12FFF1Eu;

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

uint32_t readCpacr(sim::Machine &m)
{
    uc_arm_cp_reg r{15, 0, 1, 1, 0, 0, 2, 0};
    uc_reg_read(m.engine(), UC_ARM_REG_CP_REG, &r);
    return static_cast<uint32_t>(r.val);
}

class CpuRulesTest : public FirmwareTest {
protected:
    // The small image with words replaced (address, word), loaded.
    void loadPatched(const std::vector<std::pair<uint32_t, uint32_t>> &patches)
    {
        sim::ProgramImage image = programImage("small");
        for (const auto &[address, word] : patches) image.patchWord(address, word);
        machine().load(image);
    }
    static uint32_t imageSym(const std::string &name) { return *programImage("small").symbol(name); }
    // Start-up's set-up words as built, checked against what the variants
    // below rearrange.
    static std::vector<uint32_t> initWords()
    {
        const sim::Segment &seg = programImage("small").segments().front();
        const uint32_t init = imageSym("init_vfpv3");
        std::vector<uint32_t> words(kInitWords);
        for (uint32_t i = 0; i < kInitWords; ++i) {
            std::memcpy(&words[i], &seg.bytes[init + 4 * i - seg.address], 4);
            EXPECT_EQ(words[i], kExpected[i]) << "start-up's VFP set-up, word " << i;
        }
        return words;
    }
    // Boots the image with these words at `stop` and calls them.
    sim::CallResult callCode(const std::vector<uint32_t> &code)
    {
        const uint32_t at = imageSym("stop");
        std::vector<std::pair<uint32_t, uint32_t>> patches;
        for (size_t i = 0; i < code.size(); ++i) patches.emplace_back(at + 4 * static_cast<uint32_t>(i), code[i]);
        loadPatched(patches);
        const sim::StopReason stop = machine().bootToMain(5s);
        EXPECT_EQ(stop.kind, sim::StopKind::ReachedMain) << stop.describe();
        return machine().callAt(at, {}, 2s);
    }
};

// --- start-up and coprocessor access ---------------------------------------

class EntryStateTest : public CpuRulesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EntryStateTest, StartUpFindsNoCoprocessorAccessAndTheVfpUnitOffThenGrantsBoth)
{
    soc.setCachesOn(GetParam());
    load();
    // Whatever the CPU held before (here VFP usable), the start does not keep.
    uc_arm_cp_reg granted{15, 0, 1, 1, 0, 0, 2, 0xF00000};
    uc_reg_write(machine().engine(), UC_ARM_REG_CP_REG, &granted);
    machine().setReg(UC_ARM_REG_FPEXC, 0x40000000);
    bool seen = false;
    machine().onReach(sym("init_vfpv3"), [&] {
        seen = true;
        EXPECT_EQ(readCpacr(machine()), 0u) << "CPACR out of reset";
        EXPECT_EQ(machine().cpuSystem().cpacrInEffect(), 0u);
        EXPECT_EQ(machine().reg(UC_ARM_REG_FPEXC), 0u) << "FPEXC out of reset";
    });
    const sim::StopReason stop = machine().bootToMain(5s);
    ASSERT_EQ(stop.kind, sim::StopKind::ReachedMain) << stop.describe();
    EXPECT_TRUE(seen);
    EXPECT_EQ(machine().cpuSystem().cpacrInEffect() & 0x00F00000u, 0x00F00000u) << "full access in effect";
    EXPECT_EQ(machine().reg(UC_ARM_REG_FPEXC), 0x40000000u);
}

INSTANTIATE_TEST_SUITE_P(States, EntryStateTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "CachesOn" : "ColdReset"; });

// A start-up whose VFP set-up is out of order, as the chip runs it.
struct StartUpCase {
    const char *name;
    bool cachesOn;
    std::vector<InitWord> order;  // start-up's words in this order (kInitWords: a NOP)
    uint32_t orrImmediate;        // the access fields orr'd into CPACR (bits 20-23)
    int undefinedAt;              // index in `order` of the Undefined instruction, -1: none
    const char *reason;           // in the stop's detail
    const char *guestError;       // expected, or null
};
void PrintTo(const StartUpCase &c, std::ostream *os) { *os << c.name; }

const std::vector<InitWord> kBuilt = {kReadCpacr, kOrrAccess, kWriteCpacr, kIsb,
                                      kMovEnable, kWriteFpexc, kMovFpscr,  kWriteFpscr};
const std::vector<InitWord> kEnableFirst = {kMovEnable, kWriteFpexc, kReadCpacr, kOrrAccess,
                                            kWriteCpacr, kIsb,        kMovFpscr,  kWriteFpscr};
const std::vector<InitWord> kNoGrant = {kReadCpacr, kOrrAccess, kInitWords, kIsb,
                                        kMovEnable, kWriteFpexc, kMovFpscr,  kWriteFpscr};
const std::vector<InitWord> kFpscrFirst = {kReadCpacr, kOrrAccess, kWriteCpacr, kIsb,
                                           kMovFpscr,  kWriteFpscr, kMovEnable, kWriteFpexc};
const std::vector<InitWord> kNoBarrier = {kReadCpacr, kOrrAccess, kWriteCpacr, kInitWords,
                                          kMovEnable, kWriteFpexc, kMovFpscr,  kWriteFpscr};

constexpr const char *kDenied = "grants no access to coprocessors 10 and 11";
constexpr const char *kUnitOff = "while FPEXC.EN is clear";

const StartUpCase kStartUpCases[] = {
    {"as_built_caches_on", true, kBuilt, 0xF, -1, "", nullptr},
    {"as_built_cold_reset", false, kBuilt, 0xF, -1, "", nullptr},
    {"privileged_access_only", true, kBuilt, 0x5, -1, "", nullptr},
    {"vfp_unit_enabled_before_the_grant_caches_on", true, kEnableFirst, 0xF, 1, kDenied, nullptr},
    {"vfp_unit_enabled_before_the_grant_cold_reset", false, kEnableFirst, 0xF, 1, kDenied, nullptr},
    {"no_grant_at_all", true, kNoGrant, 0xF, 5, kDenied, nullptr},
    {"fpscr_written_before_the_unit_is_enabled", false, kFpscrFirst, 0xF, 5, kUnitOff, nullptr},
    {"grant_without_its_barrier", true, kNoBarrier, 0xF, 5, kDenied,
     "with no context synchronisation (ISB) between"},
    {"cp10_privileged_cp11_full", true, kBuilt, 0xD, 5, kDenied, "coprocessor 10 access 0b01 and coprocessor 11 access 0b11"},
    {"cp10_full_cp11_none", false, kBuilt, 0x3, 5, kDenied, "coprocessor 10 access 0b11 and coprocessor 11 access 0b00"},
    {"both_reserved", true, kBuilt, 0xA, 5, kDenied, "the reserved access 0b10"},
};

class StartUpVfpTest : public CpuRulesTest, public ::testing::WithParamInterface<StartUpCase> {};

TEST_P(StartUpVfpTest, RunsOnlyWhenAccessIsGrantedSynchronisedAndTheUnitEnabledInThatOrder)
{
    const StartUpCase &c = GetParam();
    soc.setCachesOn(c.cachesOn);
    const std::vector<uint32_t> words = initWords();
    const uint32_t init = imageSym("init_vfpv3");
    std::vector<std::pair<uint32_t, uint32_t>> patches;
    for (size_t i = 0; i < c.order.size(); ++i) {
        uint32_t w = c.order[i] == kInitWords ? kNop : words[c.order[i]];
        if (c.order[i] == kOrrAccess) w = (w & ~0xFFu) | c.orrImmediate;
        patches.emplace_back(init + 4 * static_cast<uint32_t>(i), w);
    }
    loadPatched(patches);
    if (c.guestError) expectGuestError(c.guestError);

    const sim::StopReason stop = machine().bootToMain(5s);

    if (c.undefinedAt < 0) {
        EXPECT_EQ(stop.kind, sim::StopKind::ReachedMain) << stop.describe();
        EXPECT_EQ(machine().reg(UC_ARM_REG_FPEXC), 0x40000000u);
        return;
    }
    const uint32_t pc = init + 4 * static_cast<uint32_t>(c.undefinedAt);
    EXPECT_EQ(stop.kind, sim::StopKind::Exception) << stop.describe();
    EXPECT_EQ(stop.pc, pc) << stop.describe();
    const std::string text = stop.describe();
    EXPECT_NE(text.find("undefined instruction"), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_NE(text.find(hex(pc)), std::string::npos) << text;
    EXPECT_NE(text.find("init_vfpv3"), std::string::npos) << text;
    if (c.guestError && std::string(c.guestError).find("ISB") != std::string::npos) {
        // The error names the write and the instruction that came too soon.
        const auto errors = soc.guestErrors();
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors.front().what.find("CPACR write at pc " + hex(init + 4 * kWriteCpacr)), std::string::npos)
            << errors.front().what;
        EXPECT_NE(errors.front().what.find("instruction at pc " + hex(pc)), std::string::npos) << errors.front().what;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, StartUpVfpTest, ::testing::ValuesIn(kStartUpCases), CaseName());

// --- context synchronisation of CP15 writes ----------------------------------

constexpr uint32_t kIsbWord = 0xF57FF06Fu;
constexpr uint32_t kCp15Isb = 0xEE070F95u;   // mcr p15, 0, r0, c7, c5, 4
constexpr uint32_t kCp15IsbIfEqual = 0x0E070F95u;  // mcreq p15, 0, r0, c7, c5, 4
constexpr uint32_t kLoad = 0xE59D2000u;      // ldr r2, [sp]
constexpr uint32_t kVmov = 0xEE001A10u;      // vmov s0, r1
constexpr uint32_t kBkpt = 0xE1200070u;      // bkpt #0
constexpr uint32_t kLoadIfEqual = 0x059D2000u;  // ldreq r2, [sp]
constexpr uint32_t kClearZ = 0xE3B03001u;    // movs r3, #1
constexpr uint32_t kCountDown = 0xE3A03B05u;  // mov r3, #5120
constexpr uint32_t kSubs = 0xE2533001u;      // subs r3, r3, #1
constexpr uint32_t kBackOne = 0x1AFFFFFDu;   // bne to the subs

uint32_t mrc(uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2)
{
    return 0xEE101F10u | opc1 << 21 | crn << 16 | opc2 << 5 | crm;  // mrc p15, opc1, r1, ...
}
uint32_t mcr(uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2)
{
    return 0xEE001F10u | opc1 << 21 | crn << 16 | opc2 << 5 | crm;  // mcr p15, opc1, r1, ...
}

struct WriteCase {
    const char *name;
    const char *reg;
    uint32_t opc1, crn, crm, opc2;
    std::vector<uint32_t> between;  // after the write (which writes back what it read)
    uint32_t dependent;
    const char *kind;  // of the dependent instruction in the guest error, null: no error
    std::vector<uint32_t> before = {};  // ahead of the read and the write
    uint32_t ret = kBxLr;
};

// An exception return to the next instruction: the return address kept in
// r12, SPSR made the current status.
const std::vector<uint32_t> kKeepLrAndStatus = {0xE1A0C00Eu /* mov r12, lr */, 0xE10F3000u /* mrs r3, cpsr */,
                                                0xE16FF003u /* msr spsr_fsxc, r3 */};
const std::vector<uint32_t> kReturnToNext = {0xE28FE000u /* add lr, pc, #0 */, 0xE1B0F00Eu /* movs pc, lr */};
const std::vector<uint32_t> kSubsReturnToNext = {0xE28FE000u /* add lr, pc, #0 */,
                                                  0xE25EF000u /* subs pc, lr, #0 */};
const std::vector<uint32_t> kLdmReturnToNext = {0xE28F2004u /* add r2, pc, #4 */, 0xE52D2004u /* push {r2} */,
                                                0xE8FD8000u /* ldm sp!, {pc}^ */};
constexpr uint32_t kBxR12 = 0xE12FFF1Cu;
void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

const WriteCase kWriteCases[] = {
    {"cpacr_then_vfp", "CPACR", 0, 1, 0, 2, {}, kVmov, "VFP or Advanced SIMD instruction"},
    {"cpacr_isb_vfp", "CPACR", 0, 1, 0, 2, {kIsbWord}, kVmov, nullptr},
    {"cpacr_then_load", "CPACR", 0, 1, 0, 2, {}, kLoad, nullptr},
    {"sctlr_then_load", "SCTLR", 0, 1, 0, 0, {}, kLoad, "load or store"},
    {"sctlr_isb_load", "SCTLR", 0, 1, 0, 0, {kIsbWord}, kLoad, nullptr},
    {"sctlr_cp15_isb_load", "SCTLR", 0, 1, 0, 0, {kCp15Isb}, kLoad, nullptr},
    {"ttbr0_then_load", "TTBR0", 0, 2, 0, 0, {}, kLoad, "load or store"},
    {"ttbr1_then_load", "TTBR1", 0, 2, 0, 1, {}, kLoad, "load or store"},
    {"ttbcr_then_load", "TTBCR", 0, 2, 0, 2, {}, kLoad, "load or store"},
    {"dacr_then_load", "DACR", 0, 3, 0, 0, {}, kLoad, "load or store"},
    {"dacr_isb_load", "DACR", 0, 3, 0, 0, {kIsbWord}, kLoad, nullptr},
    {"dacr_then_vfp_store", "DACR", 0, 3, 0, 0, {}, 0xED2D0A01u /* vpush {s0} */, "load or store"},
    {"dacr_exception_return_load", "DACR", 0, 3, 0, 0, kReturnToNext, kLoad, nullptr, kKeepLrAndStatus, kBxR12},
    {"dacr_then_failed_conditional_load", "DACR", 0, 3, 0, 0, {kClearZ}, kLoadIfEqual, nullptr},
    {"dacr_then_failed_conditional_cp15_isb_load", "DACR", 0, 3, 0, 0, {kClearZ, kCp15IsbIfEqual}, kLoad,
     "load or store"},
    {"dacr_then_load_past_the_watched_window", "DACR", 0, 3, 0, 0, {kCountDown, kSubs, kBackOne}, kLoad,
     nullptr},
    {"prrr_then_load", "PRRR", 0, 10, 2, 0, {}, kLoad, "load or store"},
    {"nmrr_then_load", "NMRR", 0, 10, 2, 1, {}, kLoad, "load or store"},
    {"contextidr_then_load", "CONTEXTIDR", 0, 13, 0, 1, {}, kLoad, "load or store"},
    {"vbar_then_breakpoint", "VBAR", 0, 12, 0, 0, {}, kBkpt, "instruction that takes an exception"},
    {"vbar_isb_breakpoint", "VBAR", 0, 12, 0, 0, {kIsbWord}, kBkpt, nullptr},
    {"vbar_then_load", "VBAR", 0, 12, 0, 0, {}, kLoad, nullptr},
    {"vbar_subs_exception_return_breakpoint", "VBAR", 0, 12, 0, 0, kSubsReturnToNext, kBkpt, nullptr,
     kKeepLrAndStatus},
    {"vbar_ldm_exception_return_breakpoint", "VBAR", 0, 12, 0, 0, kLdmReturnToNext, kBkpt, nullptr,
     kKeepLrAndStatus},
};

class Cp15WriteTest : public CpuRulesTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Cp15WriteTest, AnInstructionThatDependsOnTheWriteBeforeItsSynchronisationIsAGuestErrorNamingBothPcs)
{
    const WriteCase &c = GetParam();
    std::vector<uint32_t> code = c.before;
    const uint32_t writeAt = imageSym("stop") + 4 * static_cast<uint32_t>(code.size() + 1);
    code.push_back(mrc(c.opc1, c.crn, c.crm, c.opc2));
    code.push_back(mcr(c.opc1, c.crn, c.crm, c.opc2));
    code.insert(code.end(), c.between.begin(), c.between.end());
    const uint32_t dependentAt = imageSym("stop") + 4 * static_cast<uint32_t>(code.size());
    code.push_back(c.dependent);
    code.push_back(c.ret);
    const std::string expected = std::string(c.reg) + " write at pc " + hex(writeAt) + " (stop) is followed by the " +
                                 (c.kind ? c.kind : "") + " at pc " + hex(dependentAt) + " (stop)";
    if (c.kind) expectGuestError(expected);

    const sim::CallResult r = callCode(code);

    if (c.dependent == kBkpt) {
        EXPECT_EQ(r.stop.kind, sim::StopKind::Exception) << r.stop.describe();
        EXPECT_EQ(r.stop.pc, dependentAt) << r.stop.describe();
    } else
        EXPECT_TRUE(r.returned()) << r.stop.describe();
}

INSTANTIATE_TEST_SUITE_P(Registers, Cp15WriteTest, ::testing::ValuesIn(kWriteCases), CaseName());

// The instructions after a write are seen even where their code ran, and
// was translated, before the write: here the VFP instruction runs once
// before a CPACR write and once after it.
TEST_F(CpuRulesTest, AVfpInstructionThatAlsoRanBeforeTheCpacrWriteIsSeenAfterIt)
{
    const uint32_t at = imageSym("stop");
    expectGuestError("CPACR write at pc " + hex(at + 12) + " (stop) is followed by the VFP or Advanced SIMD "
                     "instruction at pc " + hex(at + 16));
    const uint32_t code[] = {
        0xE3A03000u,      // mov r3, #0
        0xEA000001u,      // b to the vmov: it runs, and is translated, first
        mrc(0, 1, 0, 2),  // the second time round: CPACR written back as read
        mcr(0, 1, 0, 2),
        kVmov,
        0xE2333001u,  // eors r3, r3, #1
        0x1AFFFFFAu,  // bne to the mrc
        kIsbWord,
        kBxLr,
    };
    const sim::CallResult r = callCode({std::begin(code), std::end(code)});
    EXPECT_TRUE(r.returned()) << r.stop.describe();
}

// Access withdrawn after start-up and given back: each change reaches the
// CPU at its barrier, and the program's FPEXC survives the time without.
TEST_F(CpuRulesTest, AccessWithdrawnMakesVfpUndefinedAndGivenBackFindsFpexcAsTheProgramLeftIt)
{
    const uint32_t withdraw[] = {0xE3A01000u /* mov r1, #0 */, mcr(0, 1, 0, 2), kIsbWord, kVmov, kBxLr};
    const sim::CallResult denied = callCode({std::begin(withdraw), std::end(withdraw)});
    const uint32_t vmovAt = imageSym("stop") + 12;
    EXPECT_EQ(denied.stop.kind, sim::StopKind::Exception) << denied.stop.describe();
    EXPECT_EQ(denied.stop.pc, vmovAt) << denied.stop.describe();
    EXPECT_NE(denied.stop.describe().find(kDenied), std::string::npos) << denied.stop.describe();

    const uint32_t both[] = {0xE3A01000u, mcr(0, 1, 0, 2), kIsbWord, 0xE3A0160Fu /* mov r1, #0xF00000 */,
                             mcr(0, 1, 0, 2), kIsbWord, 0xEEF80A10u /* vmrs r0, fpexc */, kBxLr};
    const sim::CallResult back = callCode({std::begin(both), std::end(both)});
    ASSERT_TRUE(back.returned()) << back.stop.describe();
    EXPECT_EQ(back.r0, 0x40000000u) << "FPEXC as start-up left it";
}

// Without access even a conditional VMSR of FPEXC is Undefined, when its
// condition passes; one whose condition fails does nothing, and the VFP
// instruction after it is the Undefined one.
TEST_F(CpuRulesTest, AConditionalFpexcWriteWithoutAccessIsUndefinedWhenItsConditionPasses)
{
    const struct {
        const char *name;
        uint32_t vmsr;
        uint32_t undefinedAt;  // word index
    } cases[] = {
        {"vmsrne with Z clear", 0x1EE81A10u, 5},
        {"vmsreq with Z clear", 0x0EE81A10u, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t code[] = {0xE3A01000u /* mov r1, #0 */, mcr(0, 1, 0, 2), kIsbWord, kClearZ,
                                 0xE3A01101u /* mov r1, #0x40000000 */, c.vmsr, kVmov, kBxLr};
        const sim::CallResult r = callCode({std::begin(code), std::end(code)});
        EXPECT_EQ(r.stop.kind, sim::StopKind::Exception) << r.stop.describe();
        EXPECT_EQ(r.stop.pc, imageSym("stop") + 4 * c.undefinedAt) << r.stop.describe();
        EXPECT_NE(r.stop.describe().find(kDenied), std::string::npos) << r.stop.describe();
    }
}

// Withdrawn but not yet synchronised: the VFP instruction still runs with
// the access it had, and is a guest error.
TEST_F(CpuRulesTest, AccessWithdrawnWithoutItsBarrierStillReachesTheNextVfpInstruction)
{
    expectGuestError("CPACR write at pc " + hex(imageSym("stop") + 4));
    const uint32_t code[] = {0xE3A01000u, mcr(0, 1, 0, 2), kVmov, kIsbWord, kBxLr};
    const sim::CallResult r = callCode({std::begin(code), std::end(code)});
    EXPECT_TRUE(r.returned()) << r.stop.describe();
    EXPECT_EQ(machine().cpuSystem().cpacrInEffect(), 0u) << "in effect after the barrier";
}

}  // namespace
}  // namespace fwtest
