// Pins: board pin table at bring-up, single-pin switches to an alternate
// function, and the GPIO group interrupt handler, checked at the registers;
// and what the pins let through to the board: the console's transmit line
// and the NAND part's write-protect input.
#include "firmware_fixture.h"
#include "nand_fixture.h"

#include <array>
#include <sstream>

namespace fwtest {
namespace {

using sim::GpioModel;

constexpr std::array<uint32_t, 4> kGpio = GpioModel::kBases;
constexpr uint32_t kIomux = sim::IomuxModel::kBase;
constexpr uint32_t kIomuxCtrl = kIomux + sim::IomuxModel::kCtrl;
constexpr uint32_t kRtc = sim::RtcModel::kBase;
constexpr uint32_t kPullEn = kRtc + 0x60;
constexpr uint32_t kPullDir = kRtc + 0x74;
constexpr uint32_t kDriveStrength = sim::RctModel::kBase + 0x314;
constexpr uint32_t kVic0 = sim::VicModel::kBases[0];
// Only group 1 receives this word, at its kReserved offset. The other groups must read 0 there,
// and the group 0 model reports a guest error when that offset is written.
constexpr uint32_t kGroup1ReservedWord = 0x00002000;
constexpr uint32_t kCtrlRecordSize = 176;  // one JORV_RTSL_GPIO_CTRL_s
// Ten configuration words fill bytes 0 to 39, IntID sits at 40 and pISR at 44, so the 32 slots
// begin at 48. Four bytes each take them to 176, which is the record size and the stride between
// groups.
constexpr uint32_t kIsrSlots = 48;         // offset of GPIO_IsrTable in it

// One group's ten configuration words, in the board table's order.
struct GroupRow {
    // Word p holds bit p of every pin's function number, so a function is read down the three
    // words. In group 0 of the board table, bit 24 is set only in the third word, giving pin 24
    // function 4; bit 15 is set only in the second, giving pin 15 function 2.
    std::array<uint32_t, 3> function;
    // Bit n of each word belongs to pin 32 * group + n. Both tables start with all mask bits set;
    // a single-pin switch later clears the bit of its own pin.
    uint32_t direction, mask, state, pullEnable, pullSelect;
    std::array<uint32_t, 2> driveStrength;
};
using PinTable = std::array<GroupRow, 4>;

// The board's pin table.
constexpr PinTable kBoardTable = {{
    {{0xF800001E, 0x00858000, 0x07000000}, 0x003853E1, 0xFFFFFFFF, 0x000851E0, 0, 0,
     {0xFFFFFFFF, 0}},
    {{0x000BFFFF, 0xFF800000, 0}, 0x00160000, 0xFFFFFFFF, 0x00100000, 0, 0, {0xFFFFFFFF, 0}},
    {{0xFE000000, 0x01FFFFFF, 0}, 0, 0xFFFFFFFF, 0, 0, 0, {0xFFFFFFFF, 0}},
    {{0x0003FFFF, 0, 0}, 0x00020000, 0xFFFFFFFF, 0, 0, 0, {0xFFFFFFFF, 0}},
}};

// The driver's own configuration, in force when bring-up is given no table.
constexpr PinTable kInitialRecords = {{
    {{0, 0, 0x07FF0000}, 0, 0xFFFFFFFF, 0, 0, 0, {0, 0}},
    {{0x003FC07C, 0x60BFC000, 0}, 0, 0xFFFFFFFF, 0, 0, 0, {0, 0}},
    {{0x06000000, 0, 0}, 0, 0xFFFFFFFF, 0, 0, 0, {0, 0}},
    {{0, 0, 0}, 0, 0xFFFFFFFF, 0, 0, 0, {0, 0}},
}};

// Interrupt line and handler of each group.
constexpr std::array<uint32_t, 4> kGroupLines = {10, 11, 30, 29};
// Symbol names, looked up at run time and compared with the handler address in each driver record.
// The index is the group number, as in kGroupLines, so the two arrays must stay in step.
constexpr std::array<const char *, 4> kGroupIsrs = {"GPIO_Group0Isr", "GPIO_Group1Isr",
                                                    "GPIO_Group2Isr", "GPIO_Group3Isr"};

// Pins as ranges [first, last].
using PinRanges = std::vector<std::pair<int, int>>;
// Builds the register word one group should hold for a set of pins, with both range ends included.
// A range may cross groups: {27, 49} gives bits 27 to 31 in group 0 and bits 0 to 17 in group 1,
// because each pin is tested on its own.
uint32_t pinBits(const PinRanges &ranges, int group)
{
    uint32_t bits = 0;
    for (const auto &[first, last] : ranges)
        for (int pin = first; pin <= last; ++pin)
            if (pin / 32 == group) bits |= 1u << (pin % 32);
    return bits;
}

// One bus access as the test expects it; the value only counts for writes.
struct Access {
    bool write;
    uint32_t address;
    uint32_t value = 0;
};
// Used for failure messages only. A read shows no value, since expectAccesses does not compare
// one.
std::string describe(const Access &a)
{
    std::ostringstream s;
    s << (a.write ? "write 0x" : "read 0x") << std::hex << a.address;
    if (a.write) s << " = 0x" << a.value;
    return s.str();
}

class PinsTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        boot();
        // Booting makes accesses of its own. Dropping them here lets a test compare the trace from
        // its first entry with what the pin code did.
        trace().clear();
    }

    // Passes the address of the firmware's own table, which the tests compare with kBoardTable. An
    // argument of 0 instead selects the driver's initial records.
    void bringUp() { callOk("JorvRTSL_GpioInit", {sym("GpioPinGrpConfig")}); }

    uint32_t gpioReg(int group, uint32_t offset) { return soc.gpio(group).reg(offset); }
    uint32_t ctrlRecord(int group) { return sym("JorvRTSL_GpioCtrl") + kCtrlRecordSize * group; }

    // Every register a group's row goes to holds the row's word, and the
    // multiplexer has taken the planes into effect.
    void expectGroupsProgrammed(const PinTable &rows, const std::string &what)
    {
        // Compares the end state only; the order of accesses is checked separately by
        // expectAccesses. The group number is put in the trace scope because the messages below
        // name just the register.
        for (int g = 0; g < 4; ++g) {
            const GroupRow &row = rows[g];
            SCOPED_TRACE(what + ", group " + std::to_string(g));
            for (int p = 0; p < 3; ++p) {
                EXPECT_EQ(soc.iomux().plane(g, p), row.function[p]) << "plane " << p;
                // A plane word can be stored without yet steering the pins. Comparing both views
                // catches a missing control pulse, which the stored words alone would not show.
                EXPECT_EQ(soc.iomux().planeInEffect(g, p), row.function[p])
                    << "plane " << p << " in effect";
            }
            EXPECT_EQ(gpioReg(g, GpioModel::kPinDirection), row.direction) << "PinDirection";
            EXPECT_EQ(gpioReg(g, GpioModel::kPinMask), row.mask) << "PinMask";
            EXPECT_EQ(gpioReg(g, GpioModel::kPinLevel), row.state) << "PinLevel";
            EXPECT_EQ(soc.rtc().pullEnable(g), row.pullEnable) << "GpioPullEn";
            EXPECT_EQ(soc.rtc().pullDirection(g), row.pullSelect) << "GpioPullDir";
            // Each group owns two consecutive drive strength words, hence the stride of 8: group 2
            // uses 0x324 and 0x328.
            EXPECT_EQ(soc.rct().word(0x314 + 8 * g), row.driveStrength[0]) << "DS0";
            EXPECT_EQ(soc.rct().word(0x318 + 8 * g), row.driveStrength[1]) << "DS1";
            EXPECT_EQ(gpioReg(g, GpioModel::kIntClear), 0xFFFFFFFFu) << "IntClear";
            EXPECT_TRUE(soc.gpio(g).enabled()) << "Enable bit 0";
            EXPECT_EQ(gpioReg(g, GpioModel::kReserved), g == 1 ? kGroup1ReservedWord : 0u)
                << "reserved word";
            EXPECT_NE(soc.vic(0).enabled() & (1u << kGroupLines[g]), 0u) << "line enabled";
        }
        // The count runs from boot, so this helper fits only a state with one bring-up and no
        // successful switch after it. A refused switch adds no pulse, which lets it be used again
        // after refusals.
        EXPECT_EQ(soc.iomux().pulses(), 4) << "one control pulse per group";
    }

    // Whether an address lies in a block the pin code may touch.
    static bool isPinBlock(uint32_t a)
    {
        // Ranges are half open, so the address just past a block is outside it.
        for (uint32_t base : kGpio)
            if (a >= base && a < base + 0x30) return true;
        // The RTC range stops at 0x84, right after the four pull direction words from 0x74. The
        // drive strength range is 32 bytes, two words for each of four groups.
        return (a >= kIomux && a < kIomux + 0xF4) || (a >= kRtc && a < kRtc + 0x84) ||
               (a >= kDriveStrength && a < kDriveStrength + 32) ||
               (a >= kVic0 && a < kVic0 + 148);
    }

    // Compares the traced accesses to the pin blocks with the expected list, in order and in
    // number. The trace must have been cleared just before the code under test, or older accesses
    // shift the comparison.
    void expectAccesses(const std::vector<Access> &expected, const std::string &what)
    {
        std::vector<sim::BusAccess> seen;
        for (const sim::BusAccess &a : trace().all())
            if (isPinBlock(a.address)) seen.push_back(a);
        // Only the common length is compared, so neither list is indexed past its end. A missing
        // or surplus access then shows up in the count check below.
        const size_t n = std::min(seen.size(), expected.size());
        for (size_t i = 0; i < n; ++i) {
            const Access &e = expected[i];
            const bool same = seen[i].write == e.write && seen[i].address == e.address &&
                              (!e.write || seen[i].value == e.value);
            // Stops at the first mismatch, because one extra or missing access would make all
            // later positions differ as well. The assertion leaves this helper only, not the
            // calling test.
            ASSERT_TRUE(same) << what << ": access " << i << " is " << trace().format(seen[i])
                              << ", expected " << describe(e);
        }
        EXPECT_EQ(seen.size(), expected.size()) << what << ": number of accesses";
        // The comparison above skips addresses outside the pin blocks. This pass over the
        // unfiltered trace makes such a stray access fail the test.
        for (const sim::BusAccess &a : trace().all())
            EXPECT_TRUE(isPinBlock(a.address)) << what << ": " << trace().format(a);
    }
};

TEST_F(PinsTest, BoardTableReachesEveryRegisterOfEveryGroup)
{
    bringUp();
    expectGroupsProgrammed(kBoardTable, "board table");
    // The streamed message is evaluated only when the expectation fails, so front() is reached
    // only with at least one error in the list.
    EXPECT_TRUE(soc.guestErrors().empty()) << soc.guestErrors().front().what;
}

TEST_F(PinsTest, BoardTableGivesThePinsTheirFunctionsDirectionsAndLevels)
{
    bringUp();
    // The pins grouped by function number, written independently of the table's bit planes so that
    // an error in those constants would show. The ranges must cover pins 0 to 113 completely; a
    // pin left out stops the test.
    const std::vector<std::pair<int, PinRanges>> functions = {
        {0, {{0, 0}, {5, 14}, {17, 17}, {19, 22}, {50, 50}, {52, 54}}},
        {1, {{1, 4}, {27, 49}, {51, 51}, {89, 113}}},
        {2, {{15, 16}, {18, 18}, {23, 23}, {55, 88}}},
        {4, {{24, 26}}},
    };
    // Three full groups of 32 pins and 18 pins in group 3 make 114. The value -1 marks a pin not
    // listed yet, since 0 is a valid function.
    std::array<int, 114> expected;
    expected.fill(-1);
    for (const auto &[function, ranges] : functions)
        for (const auto &[first, last] : ranges)
            for (int pin = first; pin <= last; ++pin) expected[pin] = function;
    for (int pin = 0; pin < 114; ++pin) {
        ASSERT_NE(expected[pin], -1) << "pin " << pin << " missing from the function list";
        EXPECT_EQ(soc.iomux().function(pin), expected[pin]) << "pin " << pin;
    }

    // In register terms, pins 49, 50 and 52 are bits 17, 18 and 20 of group 1, or 0x00160000, and
    // pin 113 is bit 17 of group 3, or 0x00020000. Both agree with the direction words of
    // kBoardTable.
    const PinRanges outputs = {{0, 0}, {5, 9}, {12, 12}, {14, 14}, {19, 21},
                               {49, 50}, {52, 52}, {113, 113}};
    const PinRanges high = {{5, 8}, {12, 12}, {14, 14}, {19, 19}, {52, 52}};
    for (int g = 0; g < 4; ++g) {
        EXPECT_EQ(gpioReg(g, GpioModel::kPinDirection), pinBits(outputs, g)) << "group " << g;
        EXPECT_EQ(gpioReg(g, GpioModel::kPinLevel), pinBits(high, g)) << "group " << g;
    }
}

TEST_F(PinsTest, BringUpEnablesEachGroupFirstAndEndsWithTwoWritesToGroupOne)
{
    bringUp();
    std::vector<Access> expected;
    std::array<uint32_t, 6> priority{};  // controller 0's priority words as they grow
    for (int g = 0; g < 4; ++g) {
        const GroupRow &row = kBoardTable[g];
        const uint32_t gpio = kGpio[g];
        const uint32_t line = kGroupLines[g];
        const uint32_t prio = kVic0 + 0x74 + 4 * (line / 6);
        priority[line / 6] |= line << ((line % 6) * 5);
        // The group is enabled before its other registers are written, as the GPIO model reports
        // an error for a write to a disabled block. The planes must be complete before the 1 then
        // 0 on the control register, since that pulse is what applies them. A read in front of a
        // write marks a register that is updated rather than overwritten.
        const std::vector<Access> group = {
            {false, gpio + GpioModel::kEnable},
            {true, gpio + GpioModel::kEnable, 1},
            {true, kIomux + 12 * g + 0, row.function[0]},
            {true, kIomux + 12 * g + 4, row.function[1]},
            {true, kIomux + 12 * g + 8, row.function[2]},
            {false, kIomuxCtrl},
            {true, kIomuxCtrl, 1},
            {false, kIomuxCtrl},
            {true, kIomuxCtrl, 0},
            {true, gpio + GpioModel::kPinDirection, row.direction},
            {true, gpio + GpioModel::kPinMask, row.mask},
            {true, gpio + GpioModel::kPinLevel, row.state},
            {true, kPullEn + 4 * g, row.pullEnable},
            {true, kPullDir + 4 * g, row.pullSelect},
            {true, kDriveStrength + 8 * g, row.driveStrength[0]},
            {true, kDriveStrength + 8 * g + 4, row.driveStrength[1]},
            {true, gpio + GpioModel::kIntClear, 0xFFFFFFFF},
            // The group's line: priority, re-prioritise pulse, high level
            // trigger, enable.
            {false, prio},
            {true, prio, priority[line / 6]},
            {false, kVic0 + 0x70},
            {true, kVic0 + 0x70, 1},
            {false, kVic0 + 0x70},
            {true, kVic0 + 0x70, 0},
            {true, kVic0 + 0x54, line},
            {true, kVic0 + 0x64, line},
            {false, kVic0 + 0x44},
            {true, kVic0 + 0x44, line},
        };
        expected.insert(expected.end(), group.begin(), group.end());
    }
    // These three accesses follow once all four groups are done, so they do not belong to group
    // 1's own sequence. The enable bit is already set and is simply written again.
    expected.push_back({true, kGpio[1] + GpioModel::kReserved, kGroup1ReservedWord});
    expected.push_back({false, kGpio[1] + GpioModel::kEnable});
    expected.push_back({true, kGpio[1] + GpioModel::kEnable, 1});
    expectAccesses(expected, "bring-up with the board table");
}

TEST_F(PinsTest, BringUpCopiesTheTableIntoTheDriverRecordsAndKeepsLinesAndHandlers)
{
    // A row's words must come from the table, never from a register.
    bringUp();
    for (int g = 0; g < 4; ++g) {
        const GroupRow &row = kBoardTable[g];
        const uint32_t rec = ctrlRecord(g);
        // Listed in the order the words have in the record, so index w lies at byte offset 4 * w.
        const std::array<uint32_t, 10> words = {
            row.function[0], row.function[1], row.function[2], row.direction, row.mask,
            row.state, row.pullEnable, row.pullSelect, row.driveStrength[0], row.driveStrength[1]};
        for (uint32_t w = 0; w < 10; ++w)
            EXPECT_EQ(word(rec + 4 * w), words[w]) << "group " << g << ", word " << w;
        // Only the low 16 bits are compared, so the upper half of this word is left unchecked.
        EXPECT_EQ(word(rec + 40) & 0xFFFFu, kGroupLines[g]) << "group " << g << " IntID";
        EXPECT_EQ(word(rec + 44), sym(kGroupIsrs[g])) << "group " << g << " pISR";
        // Bring-up with the board table leaves all 32 slots of a group at zero. A pending pin
        // therefore has no handler to call until a slot is filled afterwards.
        for (uint32_t b = 0; b < 32; ++b)
            EXPECT_EQ(word(rec + kIsrSlots + 4 * b), 0u) << "group " << g << ", slot " << b;
    }
}

TEST_F(PinsTest, NoTableProgramsTheDriversInitialConfiguration)
{
    callOk("JorvRTSL_GpioInit", {0});
    expectGroupsProgrammed(kInitialRecords, "no table");
    // A sample of pins that covers functions 0 to 4. Pin 46 is bit 14 of group 1, set in the low
    // and mid planes, so its function is 1 + 2 = 3; pin 61 is bit 29, set in the mid plane only,
    // so it is 2.
    const std::pair<int, int> pinFunctions[] = {{16, 4}, {26, 4}, {27, 0}, {34, 1},
                                                {46, 3}, {54, 0}, {61, 2}, {89, 1}, {113, 0}};
    for (const auto &[pin, function] : pinFunctions)
        EXPECT_EQ(soc.iomux().function(pin), function) << "pin " << pin;
    EXPECT_TRUE(soc.guestErrors().empty());
}

TEST_F(PinsTest, ConsoleAndNandSwitchesLeaveGroupOneWithTheirFunctions)
{
    bringUp();
    // The top four bits of the id hold the function and the bits below hold the pin: 0x1027 is
    // function 1 on pin 0x27 = 39. The board table already gives pins 39 and 40 function 1, so
    // these two calls leave the plane words as they were but clear mask bits 7 and 8.
    EXPECT_EQ(callOk("JorvRTSL_GpioConfigAltFunc", {0x1027}), 0);
    EXPECT_EQ(callOk("JorvRTSL_GpioConfigAltFunc", {0x1028}), 0);
    // The exact sequence is checked for the third switch alone.
    trace().clear();
    EXPECT_EQ(callOk("JorvRTSL_GpioConfigAltFunc", {0x2036}), 0);

    const uint32_t low = kIomux + 12, mid = kIomux + 16, hi = kIomux + 20;
    const uint32_t mask = kGpio[1] + GpioModel::kPinMask;
    // This is 0xFFFFFE7F. The third switch must keep these two cleared bits and also clear bit 22,
    // ending at 0xFFBFFE7F, which shows that the mask is updated from its current value.
    const uint32_t maskAfterUart = 0xFFFFFFFFu & ~(1u << 7) & ~(1u << 8);
    // Function 2 sets just the mid plane bit: 0xFF800000 with bit 22 becomes 0xFFC00000, while low
    // and high are written back unchanged. The mask bit is cleared first, and the pulse comes last
    // so that it applies all three planes together. The high plane is expected to be written
    // twice, before and after the mid plane.
    expectAccesses({{false, mask},
                    {true, mask, maskAfterUart & ~(1u << 22)},
                    {false, low},
                    {true, low, 0x000BFFFF},
                    {false, hi},
                    {false, mid},
                    {true, hi, 0},
                    {true, mid, 0xFFC00000},
                    {false, hi},
                    {true, hi, 0},
                    {false, kIomuxCtrl},
                    {true, kIomuxCtrl, 1},
                    {false, kIomuxCtrl},
                    {true, kIomuxCtrl, 0}},
                   "switching pin 54 to the NAND write-protect function");

    EXPECT_EQ(gpioReg(1, GpioModel::kPinMask), maskAfterUart & ~(1u << 22));
    const std::array<uint32_t, 3> planes = {0x000BFFFF, 0xFFC00000, 0};
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ(soc.iomux().planeInEffect(1, p), planes[p]) << "group 1 plane " << p;
    EXPECT_EQ(soc.iomux().function(39), 1) << "console receive";
    EXPECT_EQ(soc.iomux().function(40), 1) << "console transmit";
    EXPECT_EQ(soc.iomux().function(54), 2) << "NAND write protect";
    // Four pulses from bring-up and three from the switches make seven. A switch pulses even when
    // the function it sets is the one already in force.
    EXPECT_EQ(soc.iomux().pulses(), 7) << "one pulse per group at bring-up, one per switch";
    for (int g : {0, 2, 3}) {
        EXPECT_EQ(gpioReg(g, GpioModel::kPinMask), 0xFFFFFFFFu) << "group " << g;
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(soc.iomux().plane(g, p), kBoardTable[g].function[p]) << "group " << g;
    }
    EXPECT_TRUE(soc.guestErrors().empty());
}

TEST_F(PinsTest, EachSwitchChangesOnlyItsPinsBitsAndUsesTheLowThreeFunctionBits)
{
    bringUp();
    struct Switch {
        uint32_t id;
        int pin;
        int function;  // in effect afterwards
    };
    // The order matters, as each switch starts from the state the previous one left. Pins 113, 26
    // and 0 each come twice in a row, so the second entry shows that bits set by the first are
    // cleared again.
    const Switch switches[] = {
        {0x7071, 113, 7},  // last pin, every plane bit set
        {0x0071, 113, 0},  // function 0 clears all three plane bits
        {0x501A, 26, 5},
        {0xA01A, 26, 2},   // function 10: low three bits 2
        {0xF000, 0, 7},    // function 15 on pin 0
        {0x8000, 0, 0},    // function 8: low three bits 0
        {0x305F, 95, 3},
        {0x0036, 54, 0},
    };
    // The expected state, carried from one switch to the next. Starting over from the table each
    // time would miss a switch that undoes an earlier one.
    std::array<std::array<uint32_t, 3>, 4> planes;
    std::array<uint32_t, 4> masks;
    for (int g = 0; g < 4; ++g) {
        planes[g] = kBoardTable[g].function;
        masks[g] = kBoardTable[g].mask;
    }
    for (const Switch &s : switches) {
        std::ostringstream what;
        what << "id 0x" << std::hex << s.id;
        EXPECT_EQ(callOk("JorvRTSL_GpioConfigAltFunc", {s.id}), 0) << what.str();
        const int g = s.pin / 32;
        const uint32_t bit = 1u << (s.pin % 32);
        masks[g] &= ~bit;
        // For id 0xA01A the function is 10, binary 1010, whose low three bits are 010. Pin 26 was
        // on function 5 just before, so its low and high plane bits go to 0 and its mid plane bit
        // to 1.
        for (int p = 0; p < 3; ++p)
            planes[g][p] = (s.function >> p & 1) ? (planes[g][p] | bit) : (planes[g][p] & ~bit);
        // All four groups are compared after each switch, so a write that lands in a neighbouring
        // group is caught at the switch that made it.
        for (int h = 0; h < 4; ++h) {
            EXPECT_EQ(gpioReg(h, GpioModel::kPinMask), masks[h]) << what.str() << ", group " << h;
            for (int p = 0; p < 3; ++p)
                EXPECT_EQ(soc.iomux().planeInEffect(h, p), planes[h][p])
                    << what.str() << ", group " << h << " plane " << p;
        }
        EXPECT_EQ(soc.iomux().function(s.pin), s.function) << what.str();
    }
    EXPECT_TRUE(soc.guestErrors().empty());
}

TEST_F(PinsTest, RegisterLayerTakesOnlyBitsZeroToTwoOfTheFunction)
{
    // The two calls below pass values with bits above bit 2 set. 0xFFFFFFF9 ends in 001 and gives
    // function 1; 0x0000000C ends in 100 and gives function 4.
    bringUp();
    // Group 2, bit 3 (pin 67): function 2 from the table.
    EXPECT_EQ(callOk("JorvCSL_GpioEnableAltFunc", {2, 3, 0xFFFFFFF9}), 0);
    EXPECT_EQ(soc.iomux().function(67), 1);
    EXPECT_EQ(callOk("JorvCSL_GpioEnableAltFunc", {2, 3, 0x0000000C}), 0);
    EXPECT_EQ(soc.iomux().function(67), 4);
    EXPECT_EQ(soc.iomux().plane(2, 0), 0xFE000000u) << "other bits of the low plane";
    // Bit 3 was set in the table's 0x01FFFFFF and is cleared here, leaving 0x01FFFFF7. In the low
    // plane the first call set the bit and the second cleared it, so that word is back at its
    // table value.
    EXPECT_EQ(soc.iomux().plane(2, 1), 0x01FFFFF7u) << "other bits of the mid plane";
    EXPECT_EQ(soc.iomux().plane(2, 2), 0x00000008u) << "other bits of the high plane";
    // Clearing the mask bit is therefore up to JorvRTSL_GpioConfigAltFunc. A caller that uses this
    // lower function directly keeps the mask as it was.
    EXPECT_EQ(gpioReg(2, GpioModel::kPinMask), 0xFFFFFFFFu) << "the register layer leaves PinMask";
}

TEST_F(PinsTest, PinNumbersFrom114AreRefusedWithNothingAccessed)
{
    bringUp();
    // 0x0072 is pin 114, the first number past the last pin. 0x0080 checks that the pin is not cut
    // to seven bits, which would turn it into the valid pin 0, and other ids pair a bad pin with a
    // nonzero function.
    for (uint32_t id : {0x0072u, 0x1072u, 0x2073u, 0x007Fu, 0x0080u, 0xFFFFu, 0x0FFFu}) {
        trace().clear();
        EXPECT_EQ(callOk("JorvRTSL_GpioConfigAltFunc", {id}), -1) << "id 0x" << std::hex << id;
        EXPECT_TRUE(trace().all().empty()) << "id 0x" << std::hex << id << ": "
                                           << trace().format(trace().all().front());
    }
    // Besides the registers this checks the pulse count, still four, so none of the refused calls
    // touched the control register.
    expectGroupsProgrammed(kBoardTable, "after the refused switches");
}

TEST_F(PinsTest, PinOneHundredThirteenIsGroupThreeBitSeventeen)
{
    bringUp();
    // Pin 113 is 3 * 32 + 17. Going from function 1 to function 4 clears bit 17 in the low plane,
    // 0x0003FFFF to 0x0001FFFF, and sets it in the high plane.
    EXPECT_EQ(callOk("JorvRTSL_GpioConfigAltFunc", {0x4071}), 0);
    EXPECT_EQ(gpioReg(3, GpioModel::kPinMask), ~(1u << 17));
    EXPECT_EQ(soc.iomux().plane(3, 0), 0x0001FFFFu);
    EXPECT_EQ(soc.iomux().plane(3, 1), 0u);
    EXPECT_EQ(soc.iomux().plane(3, 2), 1u << 17);
    EXPECT_EQ(soc.iomux().function(113), 4);
}

// The group interrupt handler, entered directly or through a group handler.
struct HandlerCase {
    const char *name;
    const char *entry;
    // The meaning depends on the entry: GPIO_IntHandler is given the group number, a group handler
    // the number of its interrupt line, such as 30 for group 2.
    uint32_t argument;
    int group;
    uint32_t pending;
    // Slots given a pin handler before the entry. They need not match the pending bits: a filled
    // slot without a pending bit must stay uncalled, and a pending bit may meet an empty slot.
    std::vector<int> filledSlots;
    int servedBit;      // lowest pending bit, -1 for none
    // This is 32 * group + bit: bit 3 of group 1 is pin 35 and bit 31 of group 2 is pin 95.
    int calledPin;      // pin id the slot's handler gets, -1 for no call
};

void PrintTo(const HandlerCase &c, std::ostream *os) { *os << c.name; }

// The empty slot case has bit 6 pending with a handler and bit 5 pending without one. Only bit 5
// is cleared and nothing is called, so the handler must not move on to the next pending pin when
// the first has an empty slot.
const HandlerCase kHandlerCases[] = {
    {"several pending call the lowest only", "GPIO_IntHandler", 1, 1,
     (1u << 3) | (1u << 9) | (1u << 20), {3, 9, 20}, 3, 35},
    {"group 2 handler serves bit 31", "GPIO_Group2Isr", 30, 2, 1u << 31, {31}, 31, 95},
    {"group 1 handler serves bit 0", "GPIO_Group1Isr", 11, 1, 1u, {0}, 0, 32},
    {"empty slot clears without a call", "GPIO_Group0Isr", 10, 0, (1u << 5) | (1u << 6), {6},
     5, -1},
    {"none pending writes nothing", "GPIO_Group3Isr", 29, 3, 0, {0, 17}, -1, -1},
    {"none pending in group 0", "GPIO_IntHandler", 0, 0, 0, {}, -1, -1},
};

class GpioHandlerTest : public PinsTest, public ::testing::WithParamInterface<HandlerCase> {
protected:
    // A pin handler that stores its argument and counts its calls at `log`.
    uint32_t recordingHandler(uint32_t log)
    {
        // Six instructions and one data word make 28 bytes. The first load reads pc as its own
        // address plus 8, so an offset of 16 reaches byte 24, where the log address is stored.
        // Adding or removing an instruction means changing that offset and both sizes.
        const uint32_t code = alloc(28, 4);
        const uint32_t words[] = {
            0xE59F1010,  // ldr r1, [pc, #16]  (the log address)
            0xE5810000,  // str r0, [r1]
            0xE5912004,  // ldr r2, [r1, #4]
            0xE2822001,  // add r2, r2, #1
            0xE5812004,  // str r2, [r1, #4]
            0xE12FFF1E,  // bx lr
            log,
        };
        for (uint32_t i = 0; i < 7; ++i) machine().writeWord(code + 4 * i, words[i]);
        return code;
    }
};

TEST_P(GpioHandlerTest, ServesOnePendingPinPerEntry)
{
    const HandlerCase &c = GetParam();
    bringUp();
    const uint32_t log = alloc(8, 4);
    // 0xFFFFFFFF is no pin id, so a pin handler that never ran cannot look like one that was
    // called for pin 0. The second word counts the calls and has to start at 0.
    machine().writeWord(log, 0xFFFFFFFF);
    machine().writeWord(log + 4, 0);
    const uint32_t handler = recordingHandler(log);
    // The slots are filled after bring-up, so the handler finds them in the records the driver has
    // just set up.
    for (int b : c.filledSlots) machine().writeWord(ctrlRecord(c.group) + kIsrSlots + 4 * b, handler);

    GpioModel &gpio = soc.gpio(c.group);
    constexpr uint32_t kClearBefore = 0x00C00000;  // so that the OR shows
    // Written before the pins are raised, because a 1 written to IntClear also clears the matching
    // pending bit in the model. Bits 22 and 23 are not pending in any of the cases.
    gpio.write(GpioModel::kIntClear, kClearBefore);
    gpio.raise(c.pending);
    trace().clear();
    callOk(c.entry, {c.argument});

    const uint32_t base = kGpio[c.group];
    const auto reads = trace().readsOf(base + GpioModel::kIntStatus);
    // With bit 3 served there are four reads, for bits 0 to 3; with nothing pending all 32 bits
    // are tried. A handler that read the status once and scanned a copy would fail here.
    EXPECT_EQ(reads.size(), c.servedBit < 0 ? 32u : static_cast<size_t>(c.servedBit + 1))
        << "IntStatus read anew for each bit up to the first pending one";
    const auto clears = trace().writesTo(base + GpioModel::kIntClear);
    if (c.servedBit < 0) {
        EXPECT_TRUE(clears.empty()) << "nothing pending, nothing cleared";
        EXPECT_EQ(gpio.reg(GpioModel::kIntClear), kClearBefore);
    } else {
        // Stops the test if there is no such write, as the next line reads the first element.
        ASSERT_EQ(clears.size(), 1u) << "IntClear written once";
        // Serving bit 3 must write 0x00C00008. Writing the bit alone would drop the two bits
        // placed there beforehand.
        EXPECT_EQ(clears[0].value, kClearBefore | (1u << c.servedBit))
            << "the served pin's bit added to the value read";
    }
    size_t writes = 0;
    for (const sim::BusAccess &a : trace().all()) writes += a.write ? 1 : 0;
    // This also holds when the pin handler has stored to its log, so those memory writes do not
    // appear in the trace.
    EXPECT_EQ(writes, clears.size()) << "IntClear is the only register written";

    // With bits 3, 9 and 20 pending, 9 and 20 remain. One entry serves one pin, and the rest rely
    // on the handler being entered again.
    const uint32_t left = c.servedBit < 0 ? c.pending : c.pending & ~(1u << c.servedBit);
    EXPECT_EQ(gpio.pending(), left) << "other pending pins wait for the next entry";
    EXPECT_EQ(word(log + 4), c.calledPin < 0 ? 0u : 1u) << "pin handler calls";
    if (c.calledPin >= 0) {
        EXPECT_EQ(word(log), static_cast<uint32_t>(c.calledPin)) << "pin id";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GpioHandlerTest, ::testing::ValuesIn(kHandlerCases),
                         CaseName());


// --- what the pins let through to the board ------------------------------

// One step that sets up the pins: main's board table, a single-pin switch by
// the firmware, or a register write to the multiplexer (planes or RegCtrl)
// as a program could make it.
struct PinStep {
    // Decides which of the two fields below are used; the board table step uses neither.
    enum Kind { BoardTable, Switch, MuxWrite } kind;
    uint32_t arg = 0;    // Switch: the pin id; MuxWrite: the multiplexer offset
    uint32_t value = 0;  // MuxWrite: the word
};
const PinStep kBoardTableStep{PinStep::BoardTable};
PinStep switchTo(uint32_t pinId) { return {PinStep::Switch, pinId}; }
PinStep muxWrite(uint32_t offset, uint32_t value) { return {PinStep::MuxWrite, offset, value}; }
// Byte offsets of group 1's low and mid planes. Both pins studied below are in this group: pin 40
// is bit 8, on its function by the low plane, and pin 54 is bit 22, on its function by the mid
// plane.
constexpr uint32_t kGroup1Low = 12, kGroup1Mid = 16;

template <class Base>
class PinStepsTest : public Base {
protected:
    void apply(const std::vector<PinStep> &steps)
    {
        for (const PinStep &s : steps) {
            switch (s.kind) {
            case PinStep::BoardTable: this->bringUpPins(); break;
            case PinStep::Switch: this->callOk("JorvRTSL_GpioConfigAltFunc", {s.arg}); break;
            // Goes to the bus directly as a 4-byte write, without running firmware, so a case can
            // stop halfway through the sequence that the firmware always completes.
            case PinStep::MuxWrite: this->machine().bus().write(kIomux + s.arg, s.value, 4); break;
            }
        }
    }
};

// The console's text when pin 40 is or is not on the UART's transmit
// function as the multiplexer applies it (-1: on it, the text arrives).
struct ConsolePinCase {
    const char *name;
    std::vector<PinStep> steps;
    // Any value from 0 up means the text is lost, and the number must be the function in effect,
    // because it becomes part of the expected error message.
    int pin40Function;
};
void PrintTo(const ConsolePinCase &c, std::ostream *os) { *os << c.name; }

// The cases separate what the planes hold from what is applied. Setting bit 8 of the low plane
// asks for function 1, but it counts only once the control register has gone to 1 and back to 0.
// The last case shows the reverse: a cleared bit without a pulse leaves the text arriving.
const ConsolePinCase kConsolePinCases[] = {
    {"at reset no pin is on the UART", {}, 0},
    {"the board table puts pin 40 on the UART", {kBoardTableStep}, -1},
    {"the console bring-up switches keep it there", {kBoardTableStep, switchTo(0x1027), switchTo(0x1028)}, -1},
    {"pin 40 switched to function 2", {kBoardTableStep, switchTo(0x2028)}, 2},
    {"pin 40 switched to plain GPIO", {kBoardTableStep, switchTo(0x0028)}, 0},
    {"the receive pin off the UART leaves transmit alone", {kBoardTableStep, switchTo(0x0027)}, -1},
    {"planes written without the pulse route nothing", {muxWrite(kGroup1Low, 1u << 8)}, 0},
    {"a rising edge alone routes nothing",
     {muxWrite(kGroup1Low, 1u << 8), muxWrite(sim::IomuxModel::kCtrl, 1)}, 0},
    {"the whole pulse routes",
     {muxWrite(kGroup1Low, 1u << 8), muxWrite(sim::IomuxModel::kCtrl, 1), muxWrite(sim::IomuxModel::kCtrl, 0)},
     -1},
    {"planes written during the pulse are taken at its end",
     {muxWrite(sim::IomuxModel::kCtrl, 1), muxWrite(kGroup1Low, 1u << 8), muxWrite(sim::IomuxModel::kCtrl, 0)},
     -1},
    {"moving pin 40 off without the pulse leaves it on the UART",
     {kBoardTableStep, muxWrite(kGroup1Low, kBoardTable[1].function[0] & ~(1u << 8))}, -1},
};

class ConsolePinTest : public PinStepsTest<FirmwareTest>, public ::testing::WithParamInterface<ConsolePinCase> {};

TEST_P(ConsolePinTest, ConsoleBytesReachTheConsoleOnlyWhilePinFortyIsOnTheTransmitFunction)
{
    const ConsolePinCase &c = GetParam();
    boot();
    apply(c.steps);
    const bool routed = c.pin40Function < 0;
    // The expected error is announced before the print that causes it.
    if (!routed)
        expectGuestError("data byte sent while pin 40 is on function " + std::to_string(c.pin40Function) +
                         ", not on function 1 (UART0TX): the byte does not reach the console");
    EXPECT_EQ(callOk("JorvNonOS_UartPrintf", {placeString("ok %d\r\n"), 42}), 0);
    EXPECT_EQ(console(), routed ? "ok 42\r\n" : "") << "pin 40 on function " << soc.iomux().function(40);
    if (!routed) {
        // The text "ok 42" is five bytes, and carriage return and line feed make seven. Each one
        // must raise its own error, so a single report for the whole string would fail.
        EXPECT_EQ(soc.guestErrorCount(), 7u) << "one guest error per byte lost";
        // The UART works the same whichever function the pin has; only the path to the console is
        // cut. The firmware therefore still gets a result of 0 from the print.
        EXPECT_FALSE(soc.uart().transmitterEmpty()) << "the transmitter still sent the last byte";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsolePinTest, ::testing::ValuesIn(kConsolePinCases), CaseName());

// Erase and program while pin 54 is or is not on the NAND controller's
// write-protect function between the device set-up and the controller's
// initialisation (where the NAND bring-up switches it); -1: on it.
struct WriteProtectPinCase {
    const char *name;
    std::vector<PinStep> steps;
    int pin54Function;
};
void PrintTo(const WriteProtectPinCase &c, std::ostream *os) { *os << c.name; }

// The steps run on top of the board table, which leaves bit 22 clear in all planes of group 1, so
// pin 54 begins as function 0. The mux writes start from the table's mid plane word so that the
// other pins of the group keep their functions.
const WriteProtectPinCase kWriteProtectPinCases[] = {
    {"the NAND bring-up's switch gives the line to the controller", {switchTo(0x2036)}, -1},
    {"left a GPIO by the board table", {}, 0},
    {"switched to function 1", {switchTo(0x1036)}, 1},
    {"switched and then back to GPIO", {switchTo(0x2036), switchTo(0x0036)}, 0},
    {"planes written without the pulse route nothing",
     {muxWrite(kGroup1Mid, kBoardTable[1].function[1] | (1u << 22))}, 0},
    {"the planes' pulse routes",
     {muxWrite(kGroup1Mid, kBoardTable[1].function[1] | (1u << 22)), muxWrite(sim::IomuxModel::kCtrl, 1),
      muxWrite(sim::IomuxModel::kCtrl, 0)},
     -1},
};

class WriteProtectPinTest : public PinStepsTest<NandTest>, public ::testing::WithParamInterface<WriteProtectPinCase> {
protected:
    // The flash bring-up of main and the device set-up and controller
    // initialisation of the NAND bring-up, with the given pin steps between
    // them; the board table comes with main's bring-up.
    void configureWith(const std::vector<PinStep> &steps)
    {
        bootFlash();
        const uint32_t dev = static_cast<uint32_t>(nand("JorvRTSL_NandGetDev"));
        ASSERT_EQ(nand("JorvRTSL_NandSetDevInfo", {dev, sym("JorvNAND_DevInfo")}), 0);
        // The steps stand where the NAND bring-up makes its own switch, so the controller's
        // initialisation already runs with the pin state under test.
        apply(steps);
        ASSERT_EQ(nand("JorvRTSL_NandInit", {dev, dev}), 0);
    }
};

TEST_P(WriteProtectPinTest, EraseAndProgramAreRefusedAsWriteProtectedUnlessPinFiftyFourCarriesTheLine)
{
    const WriteProtectPinCase &c = GetParam();
    // Two separate blocks keep the checks apart: one has content for the read and the erase, the
    // other is blank, so the program result does not depend on whether the erase worked.
    constexpr uint32_t kFull = 30, kEmpty = 31;
    const std::vector<uint8_t> held = pattern(kMainSize, 54), data = pattern(kMainSize, 55);
    // Puts data into the part before the pins are configured, so it is present in the refused
    // cases too. Without it the block would count as erased from the start and a refused erase
    // could not be told from a successful one.
    programRaw(kFull, 3, held, {});
    configureWith(c.steps);
    const bool routed = c.pin54Function < 0;
    if (!routed) {
        const std::string pin =
            " while pin 54 is on function " + std::to_string(c.pin54Function) + ", not on function 2 (NAND_WP)";
        // A refused case must report both operations, each with the function in effect, so the
        // number in the case has to match what the multiplexer applies.
        expectGuestError("erase" + pin);
        expectGuestError("program" + pin);
    }
    const int32_t refused = -6;  // the device is not ready or is write-protected

    const uint32_t back = alloc(kMainSize);
    EXPECT_EQ(nand("JorvNonOS_NandRead", {kFull, 3, 1, back, 0, kAreaMain}), 0) << "a read needs no line";
    EXPECT_EQ(read(back, kMainSize), held) << "read";

    EXPECT_EQ(nand("JorvNonOS_NandErase", {kFull}), routed ? 0 : refused) << console();
    // The return value alone would not show whether the part changed, so the array is examined as
    // well. After a refusal page 3 still holds its data and the block is not erased.
    EXPECT_EQ(soc.nand().blockErased(kFull), routed) << "erase";

    EXPECT_EQ(nand("JorvNonOS_NandProgram", {kEmpty, 0, 1, place(data), 0, kAreaMain}), routed ? 0 : refused)
        << console();
    // The page is read from the chip model itself, not through the firmware. Only the first
    // kMainSize bytes are compared, and after a refusal they must all still be 0xFF.
    const std::vector<uint8_t> page = soc.nand().peekPage(kEmpty, 0);
    EXPECT_EQ(std::vector<uint8_t>(page.begin(), page.begin() + kMainSize),
              routed ? data : std::vector<uint8_t>(kMainSize, 0xFF))
        << "program";
    if (!routed) {
        // The status bit is set when the part is not protected, so a 0 here means protected.
        EXPECT_EQ(soc.nand().status() & sim::NandChip::kStatusNotProtected, 0)
            << "the part shows itself write-protected";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteProtectPinTest, ::testing::ValuesIn(kWriteProtectPinCases), CaseName());

// The pin blocks' models on their own.
TEST(PinModelsTest, GpioBlockTakesRegistersOnlyWhenEnabledAndClearsWrittenPendingBits)
{
    GpioModel gpio(0);
    gpio.write(GpioModel::kPinMask, 0x12345678);
    EXPECT_EQ(gpio.read(GpioModel::kPinMask), 0x12345678u) << "the write still latches";
    // The model stores the value but records an error, so firmware that configures a group before
    // enabling it is noticed although its registers look right.
    ASSERT_EQ(gpio.guestErrors().size(), 1u) << "written while disabled";
    // Bit 0 enables the block. Bit 1 is reserved: it is dropped from the value read back and adds
    // the second error.
    gpio.write(GpioModel::kEnable, 0x3);
    EXPECT_EQ(gpio.read(GpioModel::kEnable), 1u) << "reserved bits read 0";
    EXPECT_EQ(gpio.guestErrors().size(), 2u) << "reserved bit of Enable";

    gpio.raise(0x0000F00F);
    EXPECT_EQ(gpio.read(GpioModel::kIntStatus), 0x0000F00Fu);
    // Of the two bits written only bit 0 is pending, so 0xF00F becomes 0xF00E. Bit 8 has nothing
    // to clear and raises no error, yet it is kept in the value read back.
    gpio.write(GpioModel::kIntClear, 0x00000101);
    EXPECT_EQ(gpio.read(GpioModel::kIntStatus), 0x0000F00Eu) << "only the bits written as 1";
    EXPECT_EQ(gpio.read(GpioModel::kIntClear), 0x00000101u) << "IntClear reads back";
    gpio.write(GpioModel::kIntStatus, 0);
    EXPECT_EQ(gpio.guestErrors().size(), 3u) << "status is read-only";
    EXPECT_EQ(gpio.read(GpioModel::kIntStatus), 0x0000F00Eu);

    // Group 0 is enabled by now, so the fourth error comes from the offset itself. Group 1 accepts
    // the same write once it is enabled.
    gpio.write(GpioModel::kReserved, 0x2000);
    EXPECT_EQ(gpio.guestErrors().size(), 4u) << "group 0 has no word at 0x18";
    GpioModel group1(1);
    group1.write(GpioModel::kEnable, 1);
    group1.write(GpioModel::kReserved, 0x2000);
    EXPECT_EQ(group1.read(GpioModel::kReserved), 0x2000u);
    EXPECT_TRUE(group1.guestErrors().empty());
}

TEST(PinModelsTest, MultiplexerAppliesPlanesOnlyOnTheControlPulse)
{
    sim::IomuxModel iomux;
    // The offset is 12 * group + 4 * plane, and bit 22 of group 1 is pin 32 + 22 = 54.
    iomux.write(12 * 1 + 4, 1u << 22);  // group 1 mid plane: pin 54 function 2
    EXPECT_EQ(iomux.read(12 * 1 + 4), 1u << 22) << "the plane reads back";
    EXPECT_EQ(iomux.function(54), 0) << "no pulse yet";
    iomux.write(sim::IomuxModel::kCtrl, 1);
    EXPECT_EQ(iomux.function(54), 0) << "rising edge only";
    iomux.write(sim::IomuxModel::kCtrl, 0);
    EXPECT_EQ(iomux.function(54), 2);
    EXPECT_EQ(iomux.pulses(), 1);
    // The falling edge is what applies the planes and counts as a pulse. Writing 0 when the
    // register is already 0 has no edge, so the count stays at 1.
    iomux.write(sim::IomuxModel::kCtrl, 0);
    EXPECT_EQ(iomux.pulses(), 1) << "0 after 0 is no pulse";
    EXPECT_TRUE(iomux.guestErrors().empty());

    iomux.write(sim::IomuxModel::kCtrl, 0x2);
    // The plane words of four groups, 12 bytes each, end at 0x2F, so 0x30 is the first word past
    // them. Reading a reserved word is an error just as writing one is.
    iomux.read(0x30);
    iomux.write(0xEC, 1);
    EXPECT_EQ(iomux.guestErrors().size(), 3u) << "reserved control bit, two reserved words";
}

TEST(PinModelsTest, RtcBlockHoldsOnlyThePullRegisters)
{
    sim::RtcModel rtc;
    // Group 3's pull enable word is at 0x6C, the last of its array, and 0x80 is the last of the
    // direction array. Using the ends shows that both arrays have four entries.
    rtc.write(0x60 + 4 * 3, 0xA5A5A5A5);
    rtc.write(0x74 + 4 * 0, 0x0000FFFF);
    EXPECT_EQ(rtc.pullEnable(3), 0xA5A5A5A5u);
    EXPECT_EQ(rtc.pullDirection(0), 0x0000FFFFu);
    EXPECT_EQ(rtc.read(0x80), 0u) << "group 3 pull direction";
    EXPECT_TRUE(rtc.guestErrors().empty());
    // 0x70 lies between the two arrays and 0x5C is the word just below the first one. These
    // accesses and the read at 0 each add one error, so neither array may be treated as longer
    // than four words.
    rtc.write(0x70, 1);
    rtc.read(0x00);
    rtc.write(0x5C, 1);
    EXPECT_EQ(rtc.guestErrors().size(), 3u) << "the word between the two arrays and the rest";
}

}  // namespace
}  // namespace fwtest
