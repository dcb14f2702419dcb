// UART register setters: divisor latch, parity and flow control, each a
// sequence of read-modify-writes on the block it is given.
#include "firmware_fixture.h"

namespace fwtest {
namespace {

constexpr uint32_t kUart = 0xE8005000;
constexpr uint32_t kLineCtrl = 0x0C;
constexpr uint32_t kModemCtrl = 0x10;

class UartRegistersTest : public FirmwareTest {
protected:
    void SetUp() override { boot(); }

    // The values the setter wrote to one register, in order.
    std::vector<uint32_t> writesTo(uint32_t offset)
    {
        std::vector<uint32_t> out;
        for (const sim::BusAccess &a : trace().writesTo(kUart + offset)) out.push_back(a.value);
        return out;
    }
    // Every access was a read of a register followed by a write of it.
    void expectReadModifyWrites()
    {
        const auto accesses = trace().inRange(kUart, kUart + 0x100);
        ASSERT_EQ(accesses.size() % 2, 0u);
        for (size_t i = 0; i < accesses.size(); i += 2) {
            EXPECT_FALSE(accesses[i].write) << "access " << i << " reads first";
            EXPECT_TRUE(accesses[i + 1].write) << "access " << i + 1 << " writes back";
            EXPECT_EQ(accesses[i].address, accesses[i + 1].address) << "access " << i;
        }
    }
};

TEST_F(UartRegistersTest, DividerProgramsTwoBytesKeepsTheUpperBitsAndLeavesDlabClear)
{
    const struct {
        uint32_t value;
        uint32_t low;
        uint32_t high;
    } cases[] = {
        {1, 0xABCD01, 0x563400},
        {0x12345, 0xABCD45, 0x563423},  // bit 16 is lost
        {0xFFFF, 0xABCDFF, 0x5634FF},
        {0, 0xABCD00, 0x563400},
    };
    for (const auto &c : cases) {
        sim::UartModel &uart = soc.uart();
        uart.write(kLineCtrl, 0x80);
        uart.write(0x00, 0xABCD77);
        uart.write(0x04, 0x563466);
        uart.write(kLineCtrl, 0x5B);  // 8 data bits, parity enable, even parity, bit 6
        uart.write(0x04, 0x0F);       // interrupt enable
        trace().clear();
        callOk("JorvCSL_UartSetDivider", {kUart, c.value});
        EXPECT_EQ(uart.dividerLow(), c.low) << "divisor 0x" << std::hex << c.value;
        EXPECT_EQ(uart.dividerHigh(), c.high) << "divisor 0x" << std::hex << c.value;
        EXPECT_EQ(uart.lineCtrl(), 0x5Bu) << "DLAB cleared, other bits kept";
        EXPECT_EQ(uart.irqEnable(), 0x0Fu) << "interrupt enable untouched";
        EXPECT_EQ(writesTo(kLineCtrl), (std::vector<uint32_t>{0xDB, 0x5B}))
            << "DLAB set before the latches, cleared after";
        expectReadModifyWrites();
        EXPECT_TRUE(soc.uart().guestErrors().empty());
    }
}

struct SetterCase {
    const char *setter;
    uint32_t argument;
    uint32_t offset;  // the register the setter changes
    uint32_t before;
    std::vector<uint32_t> writes;
};

TEST_F(UartRegistersTest, ParityAndFlowControlChangeOneBitPerStepInOrder)
{
    const SetterCase cases[] = {
        {"JorvCSL_UartSetParity", 1, kLineCtrl, 0x03, {0x0B, 0x1B}},  // even
        {"JorvCSL_UartSetParity", 2, kLineCtrl, 0x1B, {0x1B, 0x0B}},  // odd
        {"JorvCSL_UartSetParity", 0, kLineCtrl, 0x1B, {0x13}},        // none keeps EvenParity
        {"JorvCSL_UartSetParity", 7, kLineCtrl, 0xEF, {0xE7}},        // unknown acts as none
        {"JorvCSL_UartSetFlowCtrl", 1, kModemCtrl, 0x00, {0x20, 0x22}},  // hardware
        {"JorvCSL_UartSetFlowCtrl", 2, kModemCtrl, 0x20, {0x00, 0x02}},  // software
        {"JorvCSL_UartSetFlowCtrl", 0, kModemCtrl, 0xFF, {0xDF, 0xDD}},  // none
        {"JorvCSL_UartSetFlowCtrl", 3, kModemCtrl, 0x23, {0x03, 0x01}},  // unknown acts as none
    };
    for (const SetterCase &c : cases) {
        soc.uart().write(kLineCtrl, c.offset == kLineCtrl ? c.before : 0);
        soc.uart().write(kModemCtrl, c.offset == kModemCtrl ? c.before : 0);
        trace().clear();
        callOk(c.setter, {kUart, c.argument});
        EXPECT_EQ(writesTo(c.offset), c.writes) << c.setter << "(" << c.argument << ")";
        const uint32_t other = c.offset == kLineCtrl ? kModemCtrl : kLineCtrl;
        EXPECT_TRUE(writesTo(other).empty()) << c.setter << " writes one register only";
        expectReadModifyWrites();
    }
}

}  // namespace
}  // namespace fwtest
