// Clocks: PLL frequencies read from the clock controller's registers, the
// clock record, and the programming of a PLL through its register sequence.
#include "firmware_fixture.h"

#include <cstring>
#include <vector>

namespace fwtest {
namespace {

using sim::RctModel;

enum Pll : uint32_t {
    kLcd = 0, kSd, kSensor, kIdsp, kDdrio, kCore, kAudio, kHdmi, kCortex, kEnet,
};

// Control register fields.
constexpr uint32_t kWriteEnable = 1u << 0;
constexpr uint32_t kBypass = 1u << 2;
constexpr uint32_t kFractionalMode = 1u << 3;
constexpr uint32_t kForcePllReset = 1u << 4;
constexpr uint32_t kPowerDown = 1u << 5;
constexpr uint32_t kForcePllLock = 1u << 20;
constexpr uint32_t ctrlWord(uint32_t intProg, uint32_t sout, uint32_t sdiv = 0)
{
    return intProg << 24 | sout << 16 | sdiv << 12;
}
constexpr uint32_t scalerDiv(uint32_t div) { return div << 4; }

// Reference selection registers.
constexpr uint32_t kAudioRefClkCtrl0 = 0x0A4;
constexpr uint32_t kAudioExtClkCtrl = 0x0A8;
constexpr uint32_t kVoutLcdRefClkCtrl1 = 0x0D0;
constexpr uint32_t kVoutLcdRefClkCtrl0 = 0x0D8;
constexpr uint32_t kVoutLcdUseVoutTvClk = 0x1D4;

// Layout of the clock record.
constexpr uint32_t kClkRefFreqAt = 0;
constexpr uint32_t kPllRefFreqAt = 4;
constexpr uint32_t kPllOutClkFreqAt = 44;
constexpr uint32_t kExtClkConfigAt = 84;
constexpr uint32_t kVaSrcClkFreqAt = kExtClkConfigAt + 20;
constexpr uint32_t kAudioFreqAt = kExtClkConfigAt + 8;
constexpr uint32_t kPllVcoFreqAt = 124;

const RctModel::PllRegs &regsOf(uint32_t pll) { return RctModel::kPlls[pll]; }
uint32_t abs(uint32_t offset) { return RctModel::kBase + offset; }

// Counts the settling waits of a call: each wait is a loop on a volatile
// counter on the stack that starts at 4095 (wait A) or 40000 (wait B), so
// the first store of a wait writes 4094 or 39999.
class WaitCounter {
public:
    WaitCounter(sim::Machine &machine, uint32_t stackLow, uint32_t stackHigh) : machine_(machine)
    {
        uc_hook_add(machine_.engine(), &hook_, UC_HOOK_MEM_WRITE,
                    reinterpret_cast<void *>(&onWrite), this, stackLow, stackHigh - 1);
    }
    ~WaitCounter() { uc_hook_del(machine_.engine(), hook_); }
    WaitCounter(const WaitCounter &) = delete;
    WaitCounter &operator=(const WaitCounter &) = delete;

    // A wait B counts down through 4094 as well.
    int waitsA() const { return stores4094_ - stores39999_; }
    int waitsB() const { return stores39999_; }

private:
    static void onWrite(uc_engine *, uc_mem_type, uint64_t, int size, int64_t value, void *user)
    {
        auto *self = static_cast<WaitCounter *>(user);
        if (size != 4) return;
        if (static_cast<uint32_t>(value) == 4094) ++self->stores4094_;
        if (static_cast<uint32_t>(value) == 39999) ++self->stores39999_;
    }
    int stores4094_ = 0;
    int stores39999_ = 0;
    sim::Machine &machine_;
    uc_hook hook_{};
};

class ClockTest : public FirmwareTest {
protected:
    // Boots to main and initialises the clock layer as main does.
    void bootAndInit(uint32_t extConfig = 0)
    {
        boot();
        ASSERT_EQ(callOk("JorvRTSL_PllInit", {24000000, extConfig}), 0);
    }

    uint32_t record(uint32_t at) { return word(sym("JorvClkDomainCtrl") + at); }
    void setRecord(uint32_t at, uint32_t value)
    {
        machine().writeWord(sym("JorvClkDomainCtrl") + at, value);
    }
    uint32_t outFreq(uint32_t pll) { return record(kPllOutClkFreqAt + 4 * pll); }
    uint32_t refFreq(uint32_t pll) { return record(kPllRefFreqAt + 4 * pll); }
    float vcoFreq(uint32_t pll)
    {
        const uint32_t bits = record(kPllVcoFreqAt + 4 * pll);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    void setVcoFreq(uint32_t pll, float f)
    {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        setRecord(kPllVcoFreqAt + 4 * pll, bits);
    }
    uint32_t reg(uint32_t offset) { return soc.rct().word(offset); }
    // The delay words of the RTC and power controller layers (file-local,
    // so found by their mangled names).
    uint32_t rtcDelay() { return word(sym("_ZL10RtcDelayMS")); }
    uint32_t pwcDelay() { return word(sym("_ZL10PwcDelayMS")); }

    std::unique_ptr<WaitCounter> countWaits()
    {
        return std::make_unique<WaitCounter>(machine(), sym("__svc_stack_start"),
                                              sym("__svc_stack_end"));
    }

    // Writes to the clock controller since the trace was last cleared.
    std::vector<sim::BusAccess> rctWrites()
    {
        std::vector<sim::BusAccess> out;
        for (const auto &a : trace().inRange(RctModel::kBase, RctModel::kBase + RctModel::kSize))
            if (a.write) out.push_back(a);
        return out;
    }
};

// ---------------------------------------------------------------------------
// Programming: the worked examples.

struct ProgramCase {
    const char *name;
    uint32_t pll;
    const char *function;   // a clock setter, or JorvRTSL_PllSetFreq
    uint32_t frequency;
    uint32_t ctrl;          // final control word
    int32_t fraction;
    uint32_t ctrl2, ctrl3;
    uint32_t postscaler;    // final postscaler word (if the PLL has one)
    uint32_t readBack;      // the PLL's output read from its registers
    bool resetPulse;        // ForcePllReset pulsed after the dividers
    int waitsA, waitsB;
};

const ProgramCase kProgramCases[] = {
    // This system's run: the three setters as main calls them.
    {"core clock 216 MHz", kCore, "JorvRTSL_PllSetCoreClk", 216000000,
     ctrlWord(17, 0) | kForcePllLock, 0, 0x3F770000, 0x00068300, 0, 432000000, true, 0, 1},
    {"image processor 264 MHz", kIdsp, "JorvRTSL_PllSetIdspClk", 264000000,
     ctrlWord(32, 2) | kForcePllLock, 0, 0x3F770000, 0x00068300, scalerDiv(0), 264000000, true,
     2, 1},
    {"Cortex 504 MHz", kCortex, "JorvRTSL_PllSetCortexClk", 504000000,
     ctrlWord(20, 0) | kForcePllLock, 0, 0x3F770000, 0x00068300, 0, 504000000, false, 0, 1},
    // Integer mode between two multipliers: the image processor steps up.
    {"image processor 250 MHz steps up to 256 MHz", kIdsp, "JorvRTSL_PllSetIdspClk", 250000000,
     ctrlWord(31, 2) | kForcePllLock, 1073741824, 0x3F770000, 0x00068300, scalerDiv(0),
     256000000, true, 2, 1},
    // ... the Cortex PLL does not: its fraction is written but has no effect.
    {"Cortex 800 MHz runs at 792 MHz", kCortex, "JorvRTSL_PllSetCortexClk", 800000000,
     ctrlWord(32, 0) | kForcePllLock, 1431655765, 0x3F770000, 0x00068300, 0, 792000000, false, 0,
     1},
    {"core clock 400 MHz is clamped to 396 MHz", kCore, "JorvRTSL_PllSetCoreClk", 400000000,
     ctrlWord(32, 0) | kForcePllLock, 0, 0x3F770000, 0x00068300, 0, 792000000, true, 0, 1},
    {"Cortex above its cap is clamped to 800 MHz", kCortex, "JorvRTSL_PllSetCortexClk",
     1000000000, ctrlWord(32, 0) | kForcePllLock, 1431655765, 0x3F770000, 0x00068300, 0,
     792000000, false, 0, 1},
    // Fractional mode.
    {"HDMI 1485 MHz with a negative fraction and no wait B", kHdmi, "JorvRTSL_PllSetFreq",
     1485000000, ctrlWord(61, 0) | kForcePllLock | kFractionalMode, -536870912, 0x3F710000,
     0x00069300, 0, 1485000000, true, 2, 0},
    {"sensor 100 MHz through post divider 2", kSensor, "JorvRTSL_PllSetFreq", 100000000,
     ctrlWord(32, 3) | kForcePllLock | kFractionalMode, 1431655765, 0x3F770000, 0x00069300,
     scalerDiv(1), 100000000, true, 4, 1},
    {"fractional PLL met exactly by the multiplier ends in integer mode", kEnet,
     "JorvRTSL_PllSetFreq", 264000000, ctrlWord(32, 2) | kForcePllLock, 0, 0x3F770000,
     0x00069300, scalerDiv(0), 264000000, true, 2, 1},
};

// The whole ordered register writes that programming a PLL makes, as the
// programming goes: clamp and bypass, the fraction, each scaler's
// write-enable pulse (the prescaler before the postscaler), the control
// word's, bypass and clamp released around the reset pulse, the eight
// closing pulses and the final second and third words. `prescaler` is the
// prescaler word as read before (its divider is kept).
std::vector<BusStep> pllSequence(const ProgramCase &c, uint32_t prescaler)
{
    const RctModel::PllRegs &r = regsOf(c.pll);
    constexpr uint32_t kVcoClamp = 1u << 3, kBypassJDiv = 1u << 20, kCtrlAbility = 0x0010;
    std::vector<BusStep> s;
    auto pulse = [&](uint32_t at, uint32_t word, uint32_t bit, const std::string &what) {
        s.push_back(busWrite(abs(at), word, what + " low"));
        s.push_back(busWrite(abs(at), word | bit, what + " high"));
        s.push_back(busWrite(abs(at), word, what + " low again"));
    };
    s.push_back(busWrite(abs(r.ctrl3), c.ctrl3 | kVcoClamp | kBypassJDiv, "Ctrl3: VCO clamp and divider bypass on"));
    s.push_back(busWrite(abs(r.ctrl2), c.ctrl2 | kCtrlAbility, "Ctrl2: CtrlAbility 0x0010"));
    s.push_back(busWrite(abs(r.fraction), static_cast<uint32_t>(c.fraction), "Fraction"));
    if (r.prescaler != 0) pulse(r.prescaler, prescaler, kWriteEnable, "PreScaler WriteEnable pulse, before the postscaler's");
    if (r.postscaler != 0) pulse(r.postscaler, c.postscaler, kWriteEnable, "PostScaler WriteEnable pulse, after the prescaler's");
    pulse(r.ctrl, c.ctrl, kWriteEnable, "Ctrl WriteEnable pulse with the new dividers");
    s.push_back(busWrite(abs(r.ctrl3), c.ctrl3 | kVcoClamp, "Ctrl3: divider bypass off"));
    s.push_back(busWrite(abs(r.ctrl2), c.ctrl2, "Ctrl2: CtrlAbility 0"));
    if (c.pll != kCortex) pulse(r.ctrl, c.ctrl, kForcePllReset, "Ctrl ForcePllReset pulse");
    s.push_back(busWrite(abs(r.ctrl3), c.ctrl3, "Ctrl3: VCO clamp off"));
    for (int i = 0; i < 8; ++i) pulse(r.ctrl, c.ctrl, kWriteEnable, "closing Ctrl WriteEnable pulse " + std::to_string(i + 1));
    s.push_back(busWrite(abs(r.ctrl2), c.ctrl2, "final Ctrl2"));
    s.push_back(busWrite(abs(r.ctrl3), c.ctrl3, "final Ctrl3"));
    return s;
}

bool isRctWrite(const sim::BusAccess &a)
{
    return a.write && a.address >= RctModel::kBase && a.address < RctModel::kBase + RctModel::kSize;
}

class ClockProgramTest : public ClockTest, public ::testing::WithParamInterface<ProgramCase> {};

// Each worked example: the final registers, the waits, the frequency read
// back and the whole ordered register sequence, step by step.
TEST_P(ClockProgramTest, SetsTheRegistersInTheirWholeOrderedSequenceAndReadsBackTheFrequency)
{
    const ProgramCase &c = GetParam();
    bootAndInit();
    const RctModel::PllRegs &r = regsOf(c.pll);
    ASSERT_EQ(reg(r.ctrl) & kPowerDown, 0u) << "the examples start from a running PLL";
    const uint32_t prescaler = r.prescaler != 0 ? reg(r.prescaler) : 0;
    trace().clear();
    {
        auto waits = countWaits();
        const bool direct = std::strcmp(c.function, "JorvRTSL_PllSetFreq") == 0;
        const int32_t rval = direct ? callOk(c.function, {c.pll, c.frequency})
                                    : callOk(c.function, {c.frequency});
        EXPECT_EQ(rval, 0);
        EXPECT_EQ(waits->waitsA(), c.waitsA) << "settling waits A";
        EXPECT_EQ(waits->waitsB(), c.waitsB) << "settling waits B";
    }
    EXPECT_EQ(reg(r.ctrl), c.ctrl) << std::hex << "control word 0x" << reg(r.ctrl);
    EXPECT_EQ(static_cast<int32_t>(reg(r.fraction)), c.fraction) << "fraction";
    EXPECT_EQ(reg(r.ctrl2), c.ctrl2) << "second control word";
    EXPECT_EQ(reg(r.ctrl3), c.ctrl3) << "third control word";
    if (r.postscaler != 0) {
        EXPECT_EQ(reg(r.postscaler), c.postscaler) << "postscaler";
    }
    if (r.prescaler != 0) {
        EXPECT_EQ(reg(r.prescaler), 0u) << "prescaler keeps divider 0";
    }

    bool pulsed = false;
    for (const auto &w : rctWrites())
        if (w.address == abs(r.ctrl) && (w.value & kForcePllReset) != 0) pulsed = true;
    EXPECT_EQ(pulsed, c.resetPulse) << "reset pulse after the dividers";
    for (const auto &w : rctWrites())
        EXPECT_TRUE(w.address == abs(r.ctrl) || w.address == abs(r.ctrl2) ||
                    w.address == abs(r.ctrl3) || w.address == abs(r.fraction) ||
                    w.address == abs(r.prescaler) || w.address == abs(r.postscaler))
            << "write to another PLL's register 0x" << std::hex << w.address;

    const std::vector<BusStep> s = pllSequence(c, prescaler);
    expectBusSequence(s, isRctWrite);
    EXPECT_EQ(callOk("PLL_GetPllFreq", {c.pll}), static_cast<int32_t>(c.readBack))
        << "frequency read back";
    EXPECT_TRUE(soc.guestErrors().empty());
}


INSTANTIATE_TEST_SUITE_P(WorkedExamples, ClockProgramTest, ::testing::ValuesIn(kProgramCases),
                         CaseName());

TEST_F(ClockTest, BringUpSetsTheRecordAndTheDelayWords)
{
    bootAndInit();
    callOk("JorvRTSL_PllSetCoreClk", {216000000});
    callOk("JorvRTSL_PllSetIdspClk", {264000000});
    callOk("JorvRTSL_PllSetCortexClk", {504000000});
    EXPECT_EQ(outFreq(kCore), 432000000u) << "core PLL at twice the core clock";
    EXPECT_EQ(outFreq(kIdsp), 264000000u);
    EXPECT_EQ(outFreq(kCortex), 504000000u);
    EXPECT_FLOAT_EQ(vcoFreq(kIdsp), 792000000.0f);
    EXPECT_EQ(rtcDelay(), 504000u) << "Cortex cycles per millisecond";
    EXPECT_EQ(pwcDelay(), 504000u);
}

TEST_F(ClockTest, MainBringsTheChipUpInOrderAndProgramsItsThreeClocksWriteByWrite)
{
    load();
    // The bring-up calls of main as they are reached, up to the NAND's.
    const char *const bringUp[] = {"JorvRTSL_CacheInvalidateEntireDataCache", "JorvRTSL_PllInit",
                                   "JorvRTSL_PllSetCoreClk", "JorvRTSL_PllSetIdspClk",
                                   "JorvRTSL_PllSetCortexClk", "JorvRTSL_GpioInit",
                                   "JorvRTSL_I2sEnableFdma", "JorvRTSL_FioResetAll",
                                   "JorvRTSL_FioExitRandomMode", "JorvNonOS_UartInit", "JorvNonOS_NandInit"};
    std::vector<std::string> reached;
    uint64_t clocksFrom = 0, clocksTo = 0;
    auto nextSeq = [this] { return trace().all().empty() ? 0 : trace().all().back().seq + 1; };
    for (const char *name : bringUp) {
        const std::string n = name;
        machine().onReach(sym(n), [&, n] {
            if (reached.empty() || reached.back() != "JorvNonOS_NandInit") reached.push_back(n);
            if (n == "JorvRTSL_PllSetCoreClk") clocksFrom = nextSeq();
            if (n == "JorvRTSL_GpioInit") clocksTo = nextSeq();
        });
    }
    ASSERT_TRUE(runAll(20s).normalEnd());
    EXPECT_EQ(reached, std::vector<std::string>(std::begin(bringUp), std::end(bringUp)));

    // The three setters' writes, nothing between or among them.
    std::vector<BusStep> clocks;
    for (const ProgramCase &c : {kProgramCases[0], kProgramCases[1], kProgramCases[2]}) {
        const auto s = pllSequence(c, 0);
        clocks.insert(clocks.end(), s.begin(), s.end());
    }
    expectBusSequence(clocks, [&](const sim::BusAccess &a) {
        return a.seq >= clocksFrom && a.seq < clocksTo && isRctWrite(a);
    });

    EXPECT_EQ(reg(regsOf(kCore).ctrl), ctrlWord(17, 0) | kForcePllLock);
    EXPECT_EQ(reg(regsOf(kIdsp).ctrl), ctrlWord(32, 2) | kForcePllLock);
    EXPECT_EQ(reg(regsOf(kCortex).ctrl), ctrlWord(20, 0) | kForcePllLock);
    const auto all = trace().all();
    uint64_t lastPll = 0, firstUart = UINT64_MAX;
    for (const auto &a : all) {
        if (a.write && a.address == abs(regsOf(kCortex).ctrl3)) lastPll = a.seq;
        if (a.address >= 0xE8005000 && a.address < 0xE8005100 && firstUart == UINT64_MAX)
            firstUart = a.seq;
    }
    EXPECT_LT(lastPll, firstUart) << "the clocks are set before the console starts";
}

// ---------------------------------------------------------------------------
// Programming: the register sequence.

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

Writes writesOf(const std::vector<sim::BusAccess> &accesses)
{
    Writes out;
    for (const auto &a : accesses) out.emplace_back(a.address, a.value);
    return out;
}

// The eight write-enable pulses and the final second and third words.
void appendTail(Writes &w, const RctModel::PllRegs &r, uint32_t ctrl, uint32_t ctrl2,
                uint32_t ctrl3)
{
    w.push_back({abs(r.ctrl3), ctrl3});
    for (int i = 0; i < 8; ++i) {
        w.push_back({abs(r.ctrl), ctrl});
        w.push_back({abs(r.ctrl), ctrl | kWriteEnable});
        w.push_back({abs(r.ctrl), ctrl});
    }
    w.push_back({abs(r.ctrl2), ctrl2});
    w.push_back({abs(r.ctrl3), ctrl3});
}

TEST_F(ClockTest, CorePllProgrammingWritesTheDocumentedSequence)
{
    bootAndInit();
    const RctModel::PllRegs &r = regsOf(kCore);
    const uint32_t ctrl = ctrlWord(17, 0) | kForcePllLock;
    const uint32_t clampBypass = 0x00068300 | (1u << 3) | (1u << 20);  // VcoClamp, BypassJDiv
    trace().clear();
    callOk("JorvRTSL_PllSetFreq", {kCore, 432000000});

    Writes expected = {
        {abs(r.ctrl3), clampBypass},
        {abs(r.ctrl2), 0x3F770010},                 // CtrlAbility 0x10
        {abs(r.fraction), 0},
        {abs(r.ctrl), ctrl}, {abs(r.ctrl), ctrl | kWriteEnable}, {abs(r.ctrl), ctrl},
        {abs(r.ctrl3), 0x00068300 | (1u << 3)},     // bypass off, clamp still on
        {abs(r.ctrl2), 0x3F770000},
        {abs(r.ctrl), ctrl}, {abs(r.ctrl), ctrl | kForcePllReset}, {abs(r.ctrl), ctrl},
    };
    appendTail(expected, r, ctrl, 0x3F770000, 0x00068300);
    EXPECT_EQ(writesOf(rctWrites()), expected);
    EXPECT_EQ(rctWrites().size(), 38u);
}

TEST_F(ClockTest, PoweredDownPllIsResetAndWaitedForOnItsWayBack)
{
    soc.rct().preset(regsOf(kIdsp).ctrl, kPowerDown);
    bootAndInit();
    EXPECT_EQ(outFreq(kIdsp), 0u) << "a powered-down PLL reads 0 Hz";
    const RctModel::PllRegs &r = regsOf(kIdsp);
    const uint32_t ctrl = ctrlWord(32, 2) | kForcePllLock;
    trace().clear();
    {
        auto waits = countWaits();
        callOk("JorvRTSL_PllSetIdspClk", {264000000});
        EXPECT_EQ(waits->waitsA(), 6) << "two for the reset, two for the postscaler, two enable";
        EXPECT_EQ(waits->waitsB(), 1);
    }
    Writes expected = {
        {abs(r.ctrl3), 0x00168308},
        {abs(r.ctrl2), 0x3F770010},
        {abs(r.ctrl), ctrl}, {abs(r.ctrl), ctrl | kForcePllReset}, {abs(r.ctrl), ctrl},
        {abs(r.fraction), 0},
        {abs(r.postscaler), 0}, {abs(r.postscaler), kWriteEnable}, {abs(r.postscaler), 0},
        {abs(r.ctrl), ctrl}, {abs(r.ctrl), ctrl | kWriteEnable}, {abs(r.ctrl), ctrl},
        {abs(r.ctrl3), 0x00068308},
        {abs(r.ctrl2), 0x3F770000},
        {abs(r.ctrl), ctrl}, {abs(r.ctrl), ctrl | kForcePllReset}, {abs(r.ctrl), ctrl},
    };
    appendTail(expected, r, ctrl, 0x3F770000, 0x00068300);
    EXPECT_EQ(writesOf(rctWrites()), expected);
    EXPECT_EQ(outFreq(kIdsp), 264000000u);
}

TEST_F(ClockTest, RequestWithinOneHertzWritesNothing)
{
    bootAndInit();
    callOk("JorvRTSL_PllSetFreq", {kCore, 432000000});
    callOk("PLL_GetCoreClkFreq");
    ASSERT_EQ(outFreq(kCore), 432000000u);
    for (uint32_t f : {432000000u, 432000001u, 431999999u}) {
        trace().clear();
        EXPECT_EQ(callOk("JorvRTSL_PllSetFreq", {kCore, f}), 0);
        EXPECT_TRUE(rctWrites().empty()) << "request " << f;
    }
    trace().clear();
    callOk("JorvRTSL_PllSetFreq", {kCore, 432000002});
    EXPECT_FALSE(rctWrites().empty()) << "2 Hz off is reprogrammed";
}

TEST_F(ClockTest, ZeroHertzPowersThePllDownAndZeroesItsRecord)
{
    soc.rct().preset(regsOf(kSensor).ctrl, ctrlWord(9, 1));  // 120 MHz, VCO 240 MHz
    bootAndInit();
    ASSERT_EQ(outFreq(kSensor), 120000000u);
    ASSERT_FLOAT_EQ(vcoFreq(kSensor), 240000000.0f);
    trace().clear();
    EXPECT_EQ(callOk("JorvRTSL_PllSetFreq", {kSensor, 0}), 0);
    const Writes expected = {{abs(regsOf(kSensor).ctrl), ctrlWord(9, 1) | kFractionalMode | kPowerDown}};
    EXPECT_EQ(writesOf(rctWrites()), expected) << "one read-modify-write of the control word";
    EXPECT_EQ(outFreq(kSensor), 0u);
    EXPECT_EQ(vcoFreq(kSensor), 0.0f);
}

TEST_F(ClockTest, FractionOfAFarOffRequestIsClampedToTheRegisterRange)
{
    bootAndInit();
    // DDR I/O asked 1000 MHz, beyond the general path: the output divider
    // field wraps to 15 and the multiplier field to 26, so the integer part
    // is 40.5 MHz and the fraction would be some 640 multiplier steps.
    EXPECT_EQ(callOk("JorvRTSL_PllSetFreq", {kDdrio, 1000000000}), 0);
    EXPECT_EQ(reg(regsOf(kDdrio).ctrl), ctrlWord(26, 15) | kForcePllLock) << "fields wrapped";
    EXPECT_EQ(reg(regsOf(kDdrio).fraction), 0x7FFFFFFFu) << "held at the largest value";
    // HDMI asked 4 GHz: the multiplier field wraps (167 to 39) and the
    // difference to 936 MHz wraps negative as a 32-bit number.
    EXPECT_EQ(callOk("JorvRTSL_PllSetFreq", {kHdmi, 4000000000u}), 0);
    EXPECT_EQ(reg(regsOf(kHdmi).fraction), 0x80000000u) << "held at the most negative value";
}

TEST_F(ClockTest, PllWithoutReferenceIsRefused)
{
    // The LCD PLL selects external source 1, for which no configuration
    // was given: its divided reference is 0 and no coefficients exist.
    soc.rct().preset(kVoutLcdRefClkCtrl0, 1);
    soc.rct().preset(kVoutLcdRefClkCtrl1, 1);
    bootAndInit();
    ASSERT_EQ(refFreq(kLcd), 0u);
    trace().clear();
    EXPECT_EQ(callOk("JorvRTSL_PllSetFreq", {kLcd, 27000000}), -1);
    EXPECT_TRUE(rctWrites().empty());
}

// ---------------------------------------------------------------------------
// Getters: frequencies from preset register words.

struct PresetWord {
    uint32_t offset, value;
};

struct GetterCase {
    const char *name;
    std::vector<PresetWord> presets;
    uint32_t pll;
    uint32_t expected;
    float vco;      // expected VCO entry afterwards (the sentinel when untouched)
};

constexpr float kSentinelVco = 12345.0f;

const GetterCase kGetterCases[] = {
    {"integer mode multiplier 18", {{0x000, ctrlWord(17, 0)}}, kCore, 432000000, 432000000.0f},
    {"output divider 3 and postscaler divider 1",
     {{0x0E4, ctrlWord(32, 2)}, {0x1F4, scalerDiv(0)}}, kIdsp, 264000000, 792000000.0f},
    {"postscaler divides the output", {{0x0E4, ctrlWord(32, 2)}, {0x1F4, scalerDiv(1)}}, kIdsp,
     132000000, 792000000.0f},
    {"prescaler divides the VCO", {{0x024, ctrlWord(32, 0)}, {0x04C, scalerDiv(1)}}, kSensor,
     396000000, 396000000.0f},
    {"reference multiplier Sdiv", {{0x0DC, ctrlWord(9, 1, 1)}}, kDdrio, 240000000,
     480000000.0f},
    {"negative fraction lowers the multiplier",
     {{0x164, ctrlWord(61, 0) | kFractionalMode}, {0x168, 0xE0000000}}, kHdmi, 1485000000,
     1485000000.0f},
    {"integer mode ignores the fraction", {{0x0DC, ctrlWord(17, 0)}, {0x0E0, 0x40000000}}, kDdrio,
     432000000, 432000000.0f},
    {"powered down reads 0", {{0x000, ctrlWord(17, 0) | kPowerDown}}, kCore, 0, kSentinelVco},
    {"held in reset reads 0", {{0x000, ctrlWord(17, 0) | kForcePllReset}}, kCore, 0,
     kSentinelVco},
    {"bypass passes the reference", {{0x000, ctrlWord(17, 0) | kBypass}}, kCore, 24000000,
     kSentinelVco},
};

class ClockGetterTest : public ClockTest, public ::testing::WithParamInterface<GetterCase> {};

TEST_P(ClockGetterTest, ComputesTheOutputFromTheRegisters)
{
    const GetterCase &c = GetParam();
    for (const auto &p : c.presets) soc.rct().preset(p.offset, p.value);
    boot();
    setVcoFreq(c.pll, kSentinelVco);
    EXPECT_EQ(static_cast<uint32_t>(callOk("PLL_GetPllFreq", {c.pll})), c.expected);
    EXPECT_FLOAT_EQ(vcoFreq(c.pll), c.vco) << "VCO entry";
}

INSTANTIATE_TEST_SUITE_P(PresetWords, ClockGetterTest, ::testing::ValuesIn(kGetterCases),
                         CaseName());

TEST_F(ClockTest, FractionalModeWithZeroFractionComputesAsIntegerMode)
{
    soc.rct().preset(0x520, ctrlWord(9, 0) | kFractionalMode);
    boot();
    EXPECT_EQ(callOk("PLL_GetPllFreq", {kEnet}), 240000000);
}

TEST_F(ClockTest, InitRunsEveryGetterAndSetsTheModes)
{
    soc.rct().preset(regsOf(kEnet).ctrl, ctrlWord(9, 0));
    soc.rct().preset(regsOf(kCortex).ctrl, ctrlWord(20, 0) | kFractionalMode);
    bootAndInit();
    EXPECT_EQ(outFreq(kEnet), 240000000u) << "the last getter of the table ran";
    EXPECT_EQ(reg(regsOf(kEnet).ctrl), ctrlWord(9, 0) | kFractionalMode);
    EXPECT_EQ(reg(regsOf(kCortex).ctrl), ctrlWord(20, 0)) << "Cortex PLL in integer mode";
    for (uint32_t pll : {kCortex, kCore, kDdrio, kIdsp, kSd})
        EXPECT_EQ(reg(regsOf(pll).ctrl) & kFractionalMode, 0u) << regsOf(pll).name;
    for (uint32_t pll : {kAudio, kEnet, kSensor, kHdmi, kLcd})
        EXPECT_EQ(reg(regsOf(pll).ctrl) & kFractionalMode, kFractionalMode) << regsOf(pll).name;
    for (uint32_t pll = 0; pll < 10; ++pll) EXPECT_EQ(refFreq(pll), 24000000u);
    EXPECT_EQ(outFreq(kCortex), 504000000u);
    EXPECT_EQ(rtcDelay(), 504000u);
    // Every PLL but the preset ones runs at the reference.
    EXPECT_EQ(outFreq(kCore), 24000000u);
    EXPECT_EQ(outFreq(kHdmi), 24000000u) << "HDMI getter ran after the TV getter";
}

TEST_F(ClockTest, TvClockIsParkedInTheHdmiSlotAndSharedWithTheLcd)
{
    soc.rct().preset(regsOf(kHdmi).ctrl, ctrlWord(61, 0) | kFractionalMode);
    soc.rct().preset(regsOf(kHdmi).fraction, 0xE0000000);
    soc.rct().preset(kVoutLcdUseVoutTvClk, 1);
    bootAndInit();
    EXPECT_EQ(outFreq(kLcd), 148500000u) << "LCD takes the TV clock in the refresh order";
    EXPECT_EQ(outFreq(kHdmi), 1485000000u) << "HDMI getter puts its own output back";
    EXPECT_EQ(callOk("PLL_GetVoutTvClkFreq"), 148500000);
    EXPECT_EQ(outFreq(kHdmi), 148500000u);
}

TEST_F(ClockTest, ExternalReferencesComeFromTheConfiguration)
{
    // LCD PLL from external source 2 (27 MHz); audio from source 3 with the
    // audio clock itself taken from the external audio clock.
    soc.rct().preset(kVoutLcdRefClkCtrl0, 1);
    soc.rct().preset(kVoutLcdRefClkCtrl1, 2);
    soc.rct().preset(kAudioRefClkCtrl0, 1);
    soc.rct().preset(0x0B4, 3);
    soc.rct().preset(kAudioExtClkCtrl, 1);
    soc.rct().preset(regsOf(kAudio).ctrl, ctrlWord(1, 0));
    boot();
    std::vector<uint8_t> config(40, 0);
    auto put = [&](uint32_t at, uint32_t v) { std::memcpy(&config[at], &v, 4); };
    put(8, 12288000);           // AudioFreq
    put(20 + 4 * 2, 27000000);  // VaSrcClkFreq[LVDS_SCLK]
    put(20 + 4 * 3, 10000000);  // VaSrcClkFreq[MIPI_CLK]
    put(20 + 4 * 4, 99999999);  // VaSrcClkFreq[MIPI_PIP_CLK]: never selected
    ASSERT_EQ(callOk("JorvRTSL_PllInit", {24000000, place(config)}), 0);
    EXPECT_EQ(record(kVaSrcClkFreqAt + 8), 27000000u) << "configuration copied";
    EXPECT_EQ(refFreq(kLcd), 27000000u);
    EXPECT_EQ(outFreq(kLcd), 27000000u);
    EXPECT_EQ(refFreq(kAudio), 10000000u);
    EXPECT_EQ(outFreq(kAudio), 12288000u) << "external audio clock";
    EXPECT_FLOAT_EQ(vcoFreq(kAudio), 20000000.0f) << "audio PLL still evaluated";
    EXPECT_EQ(record(kAudioFreqAt), 12288000u);
}

TEST_F(ClockTest, ExternalAudioClockWithoutConfigurationReadsZero)
{
    soc.rct().preset(kAudioExtClkCtrl, 1);
    soc.rct().preset(regsOf(kAudio).ctrl, ctrlWord(4, 0));
    bootAndInit();
    EXPECT_EQ(outFreq(kAudio), 0u);
    EXPECT_FLOAT_EQ(vcoFreq(kAudio), 120000000.0f);
}

TEST_F(ClockTest, SameReferenceKeepsPerPllReferencesANewOneReplacesThem)
{
    soc.rct().preset(regsOf(kSd).ctrl, ctrlWord(9, 0));
    bootAndInit();
    setRecord(kPllRefFreqAt + 4 * kSd, 12000000);
    ASSERT_EQ(callOk("JorvRTSL_PllSetClkRef", {24000000}), 0);
    EXPECT_EQ(refFreq(kSd), 12000000u) << "unchanged reference keeps the entry";
    EXPECT_EQ(outFreq(kSd), 120000000u);
    ASSERT_EQ(callOk("JorvRTSL_PllSetClkRef", {25000000}), 0);
    EXPECT_EQ(record(kClkRefFreqAt), 25000000u);
    for (uint32_t pll = 0; pll < 10; ++pll) EXPECT_EQ(refFreq(pll), 25000000u) << pll;
    EXPECT_EQ(outFreq(kSd), 250000000u);
}

}  // namespace
}  // namespace fwtest

namespace fwtest {
namespace {

// The clock controller model on its own.
TEST(RctModelTest, RegistersLatchPresetsSurviveResetAndSoftResetWritesAreHandedOn)
{
    sim::RctModel rct;
    std::vector<uint32_t> resets;
    rct.onSoftReset1 = [&](uint32_t v) { resets.push_back(v); };
    for (const auto &p : sim::RctModel::kPlls) EXPECT_EQ(rct.read(p.ctrl), 0u) << p.name;
    rct.write(0x0E4, 0xDEADBEEF);
    EXPECT_EQ(rct.read(0x0E4), 0xDEADBEEFu) << "every bit reads back";
    rct.preset(0x264, 0x20);
    rct.write(0x264, 0x14100000);
    rct.write(0x074, 0xB);
    rct.write(0x074, 0);
    EXPECT_EQ(resets, (std::vector<uint32_t>{0xB, 0}));
    EXPECT_EQ(rct.word(0x074), 0u);
    rct.reset();
    EXPECT_EQ(rct.word(0x264), 0x20u) << "preset is the reset value";
    EXPECT_EQ(rct.word(0x0E4), 0u);
    EXPECT_TRUE(rct.guestErrors().empty());
    rct.write(0x008, 1);
    (void)rct.read(0x530);
    EXPECT_EQ(rct.guestErrors().size(), 2u) << "undocumented offsets";
}

}  // namespace
}  // namespace fwtest
