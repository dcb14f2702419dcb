// Interrupt controllers: handler table, line priority and trigger, line
// enable, as the GPIO bring-up and direct calls leave them.
#include "firmware_fixture.h"

#include <array>
#include <sstream>

namespace fwtest {
namespace {

using sim::VicModel;

// Checks how the firmware programs three interrupt controllers and fills its 96-entry handler
// table. Tests call firmware functions, then compare the bus trace, the table in guest memory and
// the state of the controller models. A global line splits into controller line / 32 and local
// line line % 32, and priorities are packed six to a register, five bits each. The trace is
// cleared after boot and again after any priming, so the accesses compared come from the call
// under test. The last test drives the model alone and pins the index-register and pulse behaviour
// that the others rely on.
constexpr std::array<uint32_t, 3> kVic = VicModel::kBases;
constexpr uint32_t kVicSize = 148;
// These are the trigger codes passed to the firmware as arguments, so their values are part of its
// interface. Codes from 5 up act as unknown in the trigger test and write nothing.
constexpr uint32_t kHighLevel = 0, kLowLevel = 1, kRisingEdge = 2, kFallingEdge = 3,
                   kBothEdges = 4;

uint32_t field(uint32_t word, int line) { return (word >> ((line % 6) * 5)) & 0x1Fu; }

class VicTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        boot();
        trace().clear();
    }

    // Takes the global line, 0 to 95, since one table serves all three controllers; entries are
    // 4-byte addresses.
    uint32_t slot(uint32_t line) { return word(sym("JorvVIC_IsrTable") + 4 * line); }
    std::vector<uint32_t> table()
    {
        std::vector<uint32_t> slots;
        for (uint32_t line = 0; line < 96; ++line) slots.push_back(slot(line));
        return slots;
    }

    // Writes to one controller, as (offset, value).
    std::vector<std::pair<uint32_t, uint32_t>> writesTo(int controller)
    {
        // Reads are dropped and bus order is kept, so a read-modify-write appears as its single
        // store.
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const sim::BusAccess &a : trace().inRange(kVic[controller], kVic[controller] + kVicSize))
            if (a.write) out.emplace_back(a.address - kVic[controller], a.value);
        return out;
    }
    std::vector<uint32_t> valuesWritten(int controller, uint32_t offset)
    {
        std::vector<uint32_t> out;
        for (const auto &[o, v] : writesTo(controller))
            if (o == offset) out.push_back(v);
        return out;
    }

    // Sets or clears one line's sense, both-edges and event bits through the
    // index registers, as a known starting state.
    void prime(VicModel &vic, uint32_t line, bool set)
    {
        // Each state bit has one register that sets it and one that clears it, both taking the
        // local line number as the value. Callers clear the trace afterwards, so that priming is
        // not taken for firmware writes.
        vic.write(set ? VicModel::kSenseInt : VicModel::kSenseClrInt, line);
        vic.write(set ? VicModel::kBothEdgeInt : VicModel::kBothEdgeClrInt, line);
        vic.write(set ? VicModel::kEvtInt : VicModel::kEvtClrInt, line);
    }
};

TEST_F(VicTest, GpioBringUpGivesTheFourGroupLinesTheirPriorityTriggerAndEnable)
{
    callOk("JorvRTSL_GpioInit", {sym("GpioPinGrpConfig")});
    VicModel &vic = soc.vic(0);

    EXPECT_EQ(field(vic.priorityReg(1), 10), 10u) << "line 10 in VicIntPriority[1] bits 20-24";
    EXPECT_EQ(field(vic.priorityReg(1), 11), 11u) << "line 11 in VicIntPriority[1] bits 25-29";
    EXPECT_EQ(field(vic.priorityReg(4), 29), 29u) << "line 29 in VicIntPriority[4] bits 25-29";
    EXPECT_EQ(field(vic.priorityReg(5), 30), 30u) << "line 30 in VicIntPriority[5] bits 0-4";
    const std::array<uint32_t, 6> words = {0, (10u << 20) | (11u << 25), 0, 0, 29u << 25, 30};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(vic.priorityReg(i), words[i]) << "VicIntPriority[" << i << "], no other field";
    for (int line : {10, 11, 29, 30})
        EXPECT_EQ(vic.priority(line), static_cast<uint32_t>(line)) << "line " << line
                                                                   << " priority in effect";
    EXPECT_EQ(vic.rePrioritizePulses(), 4) << "one re-prioritise pulse per line";

    const uint32_t lines = (1u << 10) | (1u << 11) | (1u << 29) | (1u << 30);
    EXPECT_EQ(vic.sense(), lines) << "level sensed";
    EXPECT_EQ(vic.event(), lines) << "high level";
    EXPECT_EQ(vic.bothEdge(), 0u);
    EXPECT_EQ(vic.enabled(), lines);

    const std::vector<uint32_t> order = {10, 11, 30, 29};
    EXPECT_EQ(valuesWritten(0, VicModel::kSenseInt), order);
    EXPECT_EQ(valuesWritten(0, VicModel::kEvtInt), order);
    EXPECT_EQ(valuesWritten(0, VicModel::kIntEnInt), order);
    for (uint32_t offset : {VicModel::kSenseClrInt, VicModel::kBothEdgeInt,
                            VicModel::kBothEdgeClrInt, VicModel::kEvtClrInt})
        EXPECT_TRUE(valuesWritten(0, offset).empty()) << "offset 0x" << std::hex << offset;
    EXPECT_TRUE(trace().inRange(kVic[1], kVic[1] + kVicSize).empty()) << "controller 1";
    EXPECT_TRUE(trace().inRange(kVic[2], kVic[2] + kVicSize).empty()) << "controller 2";

    // Listed by line number to pair with the array below, hence group 3 ahead of group 2.
    const std::array<const char *, 4> isrs = {"GPIO_Group0Isr", "GPIO_Group1Isr",
                                              "GPIO_Group3Isr", "GPIO_Group2Isr"};
    const std::array<uint32_t, 4> hooked = {10, 11, 29, 30};
    std::vector<uint32_t> expected(96, 0);
    for (int i = 0; i < 4; ++i) expected[hooked[i]] = sym(isrs[i]);
    EXPECT_EQ(table(), expected) << "the four group handlers, nothing else";
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list. The same holds for the trace messages in the tests below.
    EXPECT_TRUE(soc.guestErrors().empty()) << soc.guestErrors().front().what;
}

TEST_F(VicTest, LineNinetyFiveIsControllerTwoLocalLineThirtyOne)
{
    VicModel &vic = soc.vic(2);
    // Sense and both-edges start set, so the zeros expected below show that the hook cleared them.
    prime(vic, 31, true);
    vic.write(VicModel::kPriority0 + 4 * 5, 0x3FFFFFFF);
    const uint32_t handler = sym("GPIO_Group0Isr");
    trace().clear();

    EXPECT_EQ(callOk("JorvRTSL_VicIsrHook", {95, 17, kRisingEdge, handler}), 0);
    EXPECT_EQ(callOk("JorvRTSL_VicIntEnable", {95}), 0);

    EXPECT_EQ(vic.priorityReg(5), (0x3FFFFFFFu & ~(0x1Fu << 5)) | (17u << 5))
        << "bits 5-9 of VicIntPriority[5], the other fields kept";
    EXPECT_EQ(vic.priority(31), 17u) << "in effect after the pulse";
    EXPECT_EQ(vic.sense() >> 31, 0u) << "edge sensed";
    EXPECT_EQ(vic.bothEdge() >> 31, 0u) << "one edge";
    EXPECT_EQ(vic.event() >> 31, 1u) << "rising";
    EXPECT_EQ(vic.enabled(), 1u << 31);
    EXPECT_EQ(slot(95), handler);
    EXPECT_TRUE(trace().inRange(kVic[0], kVic[0] + kVicSize).empty()) << "controller 0";
    EXPECT_TRUE(trace().inRange(kVic[1], kVic[1] + kVicSize).empty()) << "controller 1";
}

TEST_F(VicTest, LinesAbove95AreRefusedWithNothingWritten)
{
    const uint32_t handler = sym("GPIO_Group0Isr");
    // 96 is the first line past the table, and 127 would select a fourth controller, 127 / 32 = 3.
    for (uint32_t line : {96u, 127u, 200u, 255u}) {
        trace().clear();
        EXPECT_EQ(callOk("JorvRTSL_VicIsrHook", {line, 5, kHighLevel, handler}), -1)
            << "hook line " << line;
        EXPECT_EQ(callOk("JorvRTSL_VicIntEnable", {line}), -1) << "enable line " << line;
        EXPECT_TRUE(trace().all().empty()) << "line " << line << ": "
                                           << trace().format(trace().all().front());
    }
    // The whole table is read back, because a refused line must not land in another line's slot
    // either.
    EXPECT_EQ(table(), std::vector<uint32_t>(96, 0)) << "handler table untouched";
}

TEST_F(VicTest, NullHandlerIsRefusedAndLeavesTheLineFree)
{
    EXPECT_EQ(callOk("JorvRTSL_VicIsrHook", {10, 10, kHighLevel, 0}), -1);
    EXPECT_TRUE(trace().all().empty()) << trace().format(trace().all().front());
    EXPECT_EQ(slot(10), 0u);

    const uint32_t handler = sym("GPIO_Group0Isr");
    // Repeats the call with a real handler to show that the refusal did not mark the line as
    // taken.
    EXPECT_EQ(callOk("JorvRTSL_VicIsrHook", {10, 10, kHighLevel, handler}), 0)
        << "the line can still be hooked";
    EXPECT_EQ(slot(10), handler);
}

TEST_F(VicTest, SecondHookOfALineIsRefusedAndTheFirstStays)
{
    callOk("JorvRTSL_GpioInit", {sym("GpioPinGrpConfig")});
    VicModel &vic = soc.vic(0);
    const std::array<uint32_t, 6> priorities = {vic.priorityReg(0), vic.priorityReg(1),
                                                vic.priorityReg(2), vic.priorityReg(3),
                                                vic.priorityReg(4), vic.priorityReg(5)};
    const uint32_t sense = vic.sense(), bothEdge = vic.bothEdge(), event = vic.event();
    trace().clear();

    EXPECT_EQ(callOk("JorvRTSL_VicIsrHook", {10, 3, kFallingEdge, sym("GPIO_Group1Isr")}), -1);
    EXPECT_TRUE(trace().all().empty()) << trace().format(trace().all().front());
    EXPECT_EQ(slot(10), sym("GPIO_Group0Isr"));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(vic.priorityReg(i), priorities[i]) << "register " << i;
    EXPECT_EQ(vic.priority(10), 10u);
    EXPECT_EQ(vic.sense(), sense);
    EXPECT_EQ(vic.bothEdge(), bothEdge);
    EXPECT_EQ(vic.event(), event);
}

TEST_F(VicTest, EachTriggerTypeWritesItsIndexRegistersInOrder)
{
    // Line 37: controller 1, local line 5. The state bits a trigger type
    // leaves alone keep whatever they held, set or clear.
    struct Trigger {
        uint32_t type;
        std::vector<uint32_t> offsets;
        int sense, bothEdge, event;  // 1 set, 0 clear, -1 unchanged
    };
    // Level types set sense and use event for high or low, leaving both-edges alone. Single-edge
    // types clear sense and both-edges and use event for the direction. The both-edges type leaves
    // event alone.
    const Trigger triggers[] = {
        {kHighLevel, {VicModel::kSenseInt, VicModel::kEvtInt}, 1, -1, 1},
        {kLowLevel, {VicModel::kSenseInt, VicModel::kEvtClrInt}, 1, -1, 0},
        {kRisingEdge,
         {VicModel::kSenseClrInt, VicModel::kBothEdgeClrInt, VicModel::kEvtInt}, 0, 0, 1},
        {kFallingEdge,
         {VicModel::kSenseClrInt, VicModel::kBothEdgeClrInt, VicModel::kEvtClrInt}, 0, 0, 0},
        {kBothEdges, {VicModel::kSenseClrInt, VicModel::kBothEdgeInt}, 0, 1, -1},
        {5, {}, -1, -1, -1},
        {6, {}, -1, -1, -1},
        {255, {}, -1, -1, -1},
    };
    VicModel &vic = soc.vic(1);
    constexpr uint32_t kLocal = 5;
    for (const Trigger &t : triggers) {
        // Both starting states are needed: from clear alone, a bit left unchanged could not be
        // told from one that was cleared.
        for (bool before : {false, true}) {
            std::ostringstream what;
            what << "type " << t.type << " from state bits " << (before ? "set" : "clear");
            prime(vic, kLocal, before);
            trace().clear();
            // An unknown trigger type still returns 0, unlike a line out of range, which the hook
            // and enable calls refuse with -1.
            EXPECT_EQ(callOk("JorvCSL_VicIntConfig", {37, t.type}), 0) << what.str();

            std::vector<std::pair<uint32_t, uint32_t>> expected;
            // The value stored is the local line, 37 - 32 = 5, not the global one.
            for (uint32_t offset : t.offsets) expected.emplace_back(offset, kLocal);
            EXPECT_EQ(writesTo(1), expected) << what.str();
            // Counts reads as well. Index registers change one bit by themselves, so no
            // read-modify-write is expected.
            EXPECT_EQ(trace().all().size(), expected.size()) << what.str() << ": other accesses";

            const auto bit = [&](uint32_t word) { return (word >> kLocal) & 1u; };
            // For -1 the expected bit is the one that prime() left.
            const auto want = [&](int v) { return v < 0 ? (before ? 1u : 0u) : uint32_t(v); };
            EXPECT_EQ(bit(vic.sense()), want(t.sense)) << what.str() << ": sense";
            EXPECT_EQ(bit(vic.bothEdge()), want(t.bothEdge)) << what.str() << ": both edges";
            EXPECT_EQ(bit(vic.event()), want(t.event)) << what.str() << ": event";
        }
    }
    EXPECT_TRUE(soc.guestErrors().empty()) << soc.guestErrors().front().what;
}

TEST_F(VicTest, PriorityChangesOneFieldThenPulsesReprioritise)
{
    struct Case {
        uint32_t line;
        uint32_t priority;
        int controller, reg, shift;
        uint32_t field;   // what lands in the field
        uint32_t before;  // the register word before the call
    };
    const Case cases[] = {
        {0, 31, 0, 0, 0, 31, 0x3FFFFFFF},
        {7, 0, 0, 1, 5, 0, 0x3FFFFFFF},
        {31, 21, 0, 5, 5, 21, 0x3FFFFFFF},
        {64 + 17, 9, 2, 2, 25, 9, 0x3FFFFFFF},
        {12, 0x25, 0, 2, 0, 5, 0},  // above 31: only the low five bits, line 13 stays 0
    };
    for (const Case &c : cases) {
        VicModel &vic = soc.vic(c.controller);
        const uint32_t prio = VicModel::kPriority0 + 4 * c.reg;
        vic.write(prio, c.before);
        trace().clear();
        EXPECT_EQ(callOk("JorvCSL_VicIntSetPriority", {c.line, c.priority}), 0) << "line " << c.line;
        const uint32_t want = (c.before & ~(0x1Fu << c.shift)) | (c.field << c.shift);
        EXPECT_EQ(vic.priorityReg(c.reg), want) << "line " << c.line;
        // The order matters: the model takes a priority into effect on the pulse, so a store after
        // it would stay pending.
        const std::vector<std::pair<uint32_t, uint32_t>> writes = {
            {prio, want}, {VicModel::kRePrioritize, 1}, {VicModel::kRePrioritize, 0}};
        EXPECT_EQ(writesTo(c.controller), writes) << "line " << c.line;
        EXPECT_EQ(vic.priority(c.line % 32), c.field) << "line " << c.line << " in effect";
    }
    EXPECT_TRUE(soc.guestErrors().empty()) << soc.guestErrors().front().what;
}

// The controller model on its own.
TEST(VicModelTest, StateChangesOnlyThroughIndexRegistersAndPrioritiesOnThePulse)
{
    VicModel vic(0);
    vic.write(VicModel::kSense, 0xFFFFFFFF);
    EXPECT_EQ(vic.sense(), 0u) << "a direct write changes no state bit";
    // Errors accumulate over the test, so each later count includes the earlier ones.
    EXPECT_EQ(vic.guestErrors().size(), 1u);

    vic.write(VicModel::kIntEnInt, 0x20 | 3);
    EXPECT_EQ(vic.enabled(), 1u << 3) << "bits 0-4 still name the line";
    EXPECT_EQ(vic.guestErrors().size(), 2u) << "bit 5 of a write-index register";

    vic.write(VicModel::kPriority0, 7);
    EXPECT_EQ(vic.priority(0), 0u) << "not in effect before the pulse";
    vic.write(VicModel::kRePrioritize, 1);
    EXPECT_EQ(vic.priority(0), 0u) << "nor on the rising edge";
    // The pulse completes on the change from 1 to 0, and that is when the stored priority is taken
    // over.
    vic.write(VicModel::kRePrioritize, 0);
    EXPECT_EQ(vic.priority(0), 7u);
    EXPECT_EQ(vic.rePrioritizePulses(), 1);
    vic.write(VicModel::kRePrioritize, 0);
    EXPECT_EQ(vic.rePrioritizePulses(), 1) << "0 after 0 is no pulse";

    // Six fields of five bits fill bits 0 to 29, so bit 30 belongs to no line.
    vic.write(VicModel::kPriority0 + 4, 1u << 30);
    EXPECT_EQ(vic.guestErrors().size(), 3u) << "bit 30 of a priority register";
    vic.read(0x00);
    EXPECT_EQ(vic.guestErrors().size(), 4u) << "unmodelled register";
}

}  // namespace
}  // namespace fwtest
