// The call harness itself: calls by name, arguments on the stack, watchdog.
#include "firmware_fixture.h"

namespace fwtest {
namespace {

class HarnessTest : public FirmwareTest {};

TEST_F(HarnessTest, CallsAFirmwareFunctionAndReturnsItsResult)
{
    boot();
    const uint32_t text = placeString("123456789");
    EXPECT_EQ(static_cast<uint32_t>(callOk("JorvUtility_Crc32", {text, 9})), 0xCBF43926u);
}

TEST_F(HarnessTest, PassesArgumentsBeyondTheFourthOnTheStack)
{
    boot();
    bringUpPins();
    // The format and three values in registers, the last two on the stack.
    const uint32_t fmt = placeString("%d-%d-%d-%d-%d");
    EXPECT_EQ(callOk("JorvNonOS_UartPrintf", {fmt, 1, 22, 333, 4444, 55555}), 0);
    EXPECT_EQ(console(), "1-22-333-4444-55555");
}

TEST_F(HarnessTest, AnEndlessLoopEndsTheCallAsHung)
{
    boot();
    // The reserved vector at 0x14 branches to itself.
    const sim::CallResult r = machine().callAt(0x00100014, {}, std::chrono::milliseconds(200));
    EXPECT_TRUE(r.hung()) << r.stop.describe();
    EXPECT_EQ(r.stop.pc, 0x00100014u);
}

TEST_F(HarnessTest, AnExceptionStubStopsTheRunAtItsBreakpoint)
{
    boot();
    const sim::CallResult r = call("stop");
    EXPECT_EQ(r.stop.kind, sim::StopKind::Exception) << r.stop.describe();
    EXPECT_NE(r.stop.describe().find("breakpoint"), std::string::npos) << r.stop.describe();
}

TEST_F(HarnessTest, AnAccessToAnAddressNoModelClaimsStopsTheRunNamingIt)
{
    boot();
    // A word load from an unmapped address: strlen reads its argument.
    const sim::CallResult r = call("strlen", {0xD0000000});
    EXPECT_EQ(r.stop.kind, sim::StopKind::Unclaimed) << r.stop.describe();
    EXPECT_EQ(r.stop.address, 0xD0000000u);
}

}  // namespace
}  // namespace fwtest
