// Console: the formatted print's grammar byte for byte, and the UART bring-up.
#include "firmware_fixture.h"

#include <climits>
#include <variant>

namespace fwtest {
namespace {

constexpr uint32_t kUart = 0xE8005000;
constexpr uint32_t kRct = 0xEC170000;
constexpr uint32_t kGpio1 = sim::GpioModel::kBases[1];
constexpr uint32_t kIomux = sim::IomuxModel::kBase;

// One argument of a print call: a 32-bit word, or a string placed in guest
// memory whose address is passed.
using Arg = std::variant<uint32_t, std::string>;

struct PrintCase {
    std::string format;
    std::vector<Arg> args;
    std::string expected;
};

class ConsoleTest : public FirmwareTest {
protected:
    // Prints through the firmware and gives what reached the UART.
    std::string print(const PrintCase &c)
    {
        soc.uart().clearConsole();
        std::vector<uint32_t> words{placeString(c.format)};
        for (const Arg &a : c.args) {
            if (const auto *w = std::get_if<uint32_t>(&a))
                words.push_back(*w);
            else
                words.push_back(placeString(std::get<std::string>(a)));
        }
        const sim::CallResult r = machine().call("JorvNonOS_UartPrintf", words, 2s);
        EXPECT_TRUE(r.returned()) << "format \"" << c.format << "\": " << r.stop.describe();
        EXPECT_EQ(r.value(), 0) << "format \"" << c.format << "\" returns 0";
        return console();
    }
};

uint32_t u(int64_t v)
{
    return static_cast<uint32_t>(v);
}

const PrintCase kPrintCases[] = {
    // Plain text and the end of the format.
    {"", {}, ""},
    {"plain \r\n", {}, "plain \r\n"},
    {"\xC1\xFF", {}, "\xC1\xFF"},  // format bytes go out with all 8 bits
    {"%%", {}, "%"},
    {"%5%|", {}, "%|"},  // width ignored
    {"100%", {}, "100"},
    {"abc%-05", {u(1)}, "abc"},
    {"abc%5.", {u(1)}, "abc"},
    {"abc%#l", {u(1)}, "abc"},
    // Decimal.
    {"%d", {u(0)}, "0"},
    {"%5d", {u(42)}, "   42"},
    {"%-5d|", {u(42)}, "42   |"},
    {"%05d", {u(-42)}, "00-42"},
    {"%-05d|", {u(42)}, "42   |"},  // left alignment pads with spaces
    {"%2d", {u(12345)}, "12345"},   // no truncation
    {"%d", {u(INT_MIN)}, "-2147483648"},
    {"%d", {u(INT_MAX)}, "2147483647"},
    {"%u", {u(4294967295u)}, "4294967295"},
    {"%#u", {u(7)}, "7"},
    {"%D", {u(-5)}, "-5"},
    {"%ld", {u(-9)}, "-9"},
    {"%lld %d", {u(5)}, "d 5"},  // second 'l' dropped without an argument
    // Octal and hexadecimal.
    {"%o", {u(8)}, "10"},
    {"%#o", {u(8)}, "010"},
    {"%#o", {u(0)}, "00"},
    {"%#o", {u(0xFFFFFFFFu)}, "037777777777"},
    {"%x", {u(0)}, "0"},
    {"0x%08x", {u(0x1234)}, "0x00001234"},
    {"%#x", {u(255)}, "0xff"},
    {"%X", {u(255)}, "ff"},
    {"%x", {u(0xDEADBEEFu)}, "deadbeef"},
    {"%10#x|", {u(0xAB)}, "      0xab|"},
    {"%010#x", {u(0xAB)}, "0000000xab"},
    {"%p", {u(16)}, "0x10"},
    {"%-6p|", {u(16)}, "0x10  |"},
    // Characters.
    {"%c", {u(0x141)}, "A"},
    {"%-5c|%05c", {u('x'), u('y')}, "x|y"},  // width and flags ignored
    // Strings.
    {"%s", {std::string("abc")}, "abc"},
    {"%s", {u(0)}, "(nil)"},
    {"%7s", {u(0)}, "  (nil)"},
    {"%-26s|", {std::string("Bootstrap")}, "Bootstrap                 |"},
    {"%5.2s", {std::string("abc")}, "  ab"},
    {"%.3s", {std::string("abcdef")}, "abcdef"},  // '.' is the zero pad, 3 the width
    {"%.8s", {std::string("abc")}, "00000abc"},
    {"%05s", {std::string("ab")}, "000ab"},
    {"%5.0s|", {std::string("abc")}, "  |"},
    {"%S", {std::string("Up")}, "Up"},
    {"%s", {std::string("\xC1\xE2\x7F")}, "Ab\x7F"},  // bit 7 cleared
    // Arguments from '*'.
    {"%*d|", {u(4), u(5)}, "   5|"},
    {"%*d|", {u(-3), u(5)}, "5|"},  // negative width: no pad, no left alignment
    {"%-*d|", {u(3), u(7)}, "7  |"},
    {"%5.*s|", {u(2), std::string("abc")}, "  ab|"},
    {"%1.*s|", {u(-1), std::string("abc")}, "|"},
    // A width or precision from the most negative argument (a huge unsigned
    // word) pads nothing: the pad count cannot overflow into a flood.
    {"%*d|", {u(INT_MIN), u(5)}, "5|"},
    {"%-*d|", {u(INT_MIN), u(5)}, "5|"},
    {"%0*x|", {u(0x80000001u), u(0xAB)}, "ab|"},
    {"%*s|", {u(INT_MIN), std::string("ab")}, "ab|"},
    {"%-*s|", {u(INT_MIN + 1), std::string("ab")}, "ab|"},
    {"%5.*s|", {u(INT_MIN), std::string("abc")}, "  |"},
    // Unrecognised conversions and fields out of order.
    {"%f %d", {u(7)}, " 7"},
    {"%0-5d", {u(42)}, "5d"},
    {"%#5x", {u(42)}, "x"},
    {"%#010x", {u(0xAB)}, "10x"},  // '#' comes after the width: here it ends the fields
    {"%5.-x|", {u(0x2A)}, "   2a|"},  // '.' without digits consumes one byte
    {"%5.x|%d", {u(42)}, "42"},       // ... here the x, so '|' is the conversion
    {"%d-%d", {u(1), u(2), u(3)}, "1-2"},  // unused arguments ignored
};

TEST_F(ConsoleTest, EachFormatSendsExactlyItsBytes)
{
    boot();
    bringUpPins();
    for (const PrintCase &c : kPrintCases)
        EXPECT_EQ(print(c), c.expected) << "format \"" << c.format << "\"";
}

TEST_F(ConsoleTest, AFormatCutInsideAConversionReadsNothingBehindItsTerminator)
{
    boot();
    bringUpPins();
    // "ok%-" then NUL, then text that must never be sent.
    const std::string bytes("ok%-\0%d never", 13);
    const uint32_t format = place(std::vector<uint8_t>(bytes.begin(), bytes.end()), 4);
    EXPECT_EQ(callOk("JorvNonOS_UartPrintf", {format, 99}), 0);
    EXPECT_EQ(console(), "ok");
}

// A recognisable starting state for the UART: every bit the bring-up must
// keep is set, and so is every bit it must clear.
void presetUart(sim::UartModel &uart)
{
    uart.write(0x0C, 0x80);        // DLAB 1
    uart.write(0x00, 0x00ABCD12);  // divisor low, with bits 8-31 set
    uart.write(0x04, 0x00005634);  // divisor high
    uart.write(0x0C, 0x7C);        // DLAB 0, 5 data bits, 2 stop, even parity, bits 5-6
    uart.write(0x04, 0x05);        // interrupt enable
    uart.write(0x10, 0xFF);        // modem control
}

std::vector<std::string> uartAccesses(sim::BusTrace &trace)
{
    std::vector<std::string> out;
    for (const sim::BusAccess &a : trace.inRange(kUart, kUart + 0x100)) {
        char line[48];
        std::snprintf(line, sizeof line, "%c%u 0x%02X 0x%08X", a.write ? 'W' : 'R', a.size * 8,
                      a.address - kUart, a.value);
        out.push_back(line);
    }
    return out;
}

// The accesses that switch one pin of group 1 to alternate function 1: its
// PinMask bit cleared, then its bit in the three planes (1, 0, 0) and the
// multiplexer's control pulse. Tracks the words as they change.
struct Group1Pins {
    uint32_t mask, low, mid, hi;

    void switchToFunction1(std::vector<BusStep> &steps, uint32_t bit, const std::string &pin)
    {
        const uint32_t b = 1u << bit;
        constexpr uint32_t kMask = kGpio1 + sim::GpioModel::kPinMask;
        constexpr uint32_t kLow = kIomux + 12, kMid = kIomux + 16, kHi = kIomux + 20;
        constexpr uint32_t kCtrl = kIomux + sim::IomuxModel::kCtrl;
        mask &= ~b;
        low |= b;
        hi &= ~b;
        mid &= ~b;
        steps.insert(steps.end(), {
            busRead(kMask, pin + ": PinMask"),
            busWrite(kMask, mask, pin + ": PinMask bit cleared"),
            busRead(kLow, pin + ": RegValLow"),
            busWrite(kLow, low, pin + ": function bit 0 in RegValLow"),
            busRead(kHi, pin + ": RegValHi"),
            busRead(kMid, pin + ": RegValMid"),
            busWrite(kHi, hi, pin + ": RegValHi bit cleared"),
            busWrite(kMid, mid, pin + ": function bit 1 in RegValMid"),
            busRead(kHi, pin + ": RegValHi again"),
            busWrite(kHi, hi, pin + ": function bit 2 in RegValHi"),
            busRead(kCtrl, pin + ": RegCtrl"),
            busWrite(kCtrl, 1, pin + ": control pulse set"),
            busRead(kCtrl, pin + ": RegCtrl"),
            busWrite(kCtrl, 0, pin + ": control pulse cleared"),
        });
    }
};

TEST_F(ConsoleTest, BringUpSwitchesThePinsThenSetsEightDataBitsNoParityOneStopBitDivisorOne)
{
    boot();
    bringUpPins();
    presetUart(soc.uart());
    Group1Pins pins{soc.gpio(1).reg(sim::GpioModel::kPinMask), soc.iomux().plane(1, 0),
                    soc.iomux().plane(1, 1), soc.iomux().plane(1, 2)};
    trace().clear();
    callOk("JorvNonOS_UartInit");

    EXPECT_EQ(soc.uart().lineCtrl(), 0x73u) << "8 data bits, 1 stop, parity off, DLAB clear";
    EXPECT_EQ(soc.uart().modemCtrl(), 0xDDu) << "AutoFlowCtrl and RTS clear, rest kept";
    EXPECT_EQ(soc.uart().dividerLow(), 0x00ABCD01u);
    EXPECT_EQ(soc.uart().dividerHigh(), 0x00005600u);
    EXPECT_EQ(soc.uart().irqEnable(), 0x05u) << "interrupt enable untouched";
    EXPECT_EQ(soc.rct().word(0x38), 13u) << "UART clock divider";
    EXPECT_EQ(soc.iomux().function(39), 1) << "console receive pin";
    EXPECT_EQ(soc.iomux().function(40), 1) << "console transmit pin";

    std::vector<BusStep> expected;
    pins.switchToFunction1(expected, 7, "receive pin 39");
    pins.switchToFunction1(expected, 8, "transmit pin 40");
    const uint32_t lc = kUart + 0x0C, mc = kUart + 0x10;
    expected.insert(expected.end(), {
        busWrite(kRct + 0x38, 13, "UartDivider, a plain write"),
        busRead(lc, "LineCtrl", 0x7C), busWrite(lc, 0x7F, "eight data bits"),
        busRead(lc, "LineCtrl", 0x7F), busWrite(lc, 0x77, "parity enable off"),
        busRead(lc, "LineCtrl", 0x77), busWrite(lc, 0x73, "one stop bit"),
        busRead(mc, "ModemCtrl", 0xFF), busWrite(mc, 0xDF, "auto flow control off"),
        busRead(mc, "ModemCtrl", 0xDF), busWrite(mc, 0xDD, "RTS off"),
        busRead(lc, "LineCtrl", 0x73), busWrite(lc, 0xF3, "DLAB on"),
        busRead(kUart, "divisor low", 0x00ABCD12), busWrite(kUart, 0x00ABCD01, "divisor low byte 1"),
        busRead(kUart + 4, "divisor high", 0x00005634), busWrite(kUart + 4, 0x00005600, "divisor high byte 0"),
        busRead(lc, "LineCtrl", 0xF3), busWrite(lc, 0x73, "DLAB off"),
    });
    expectBusSequence(expected);
}

TEST_F(ConsoleTest, EachByteWaitsUntilTheTransmitterIsEmpty)
{
    boot();
    bringUpPins();
    const uint32_t format = placeString("a%db");
    for (unsigned busy : {0u, 1u, 4u}) {
        soc.uart().setBusyPolls(busy);
        while (!soc.uart().transmitterEmpty()) soc.uart().read(0x14);
        trace().clear();
        EXPECT_EQ(callOk("JorvNonOS_UartPrintf", {format, 7}), 0);
        std::vector<std::string> expected;
        for (const char *byte : {"0x00000061", "0x00000037", "0x00000062"}) {
            // The first byte finds the transmitter empty; each later one
            // waits through the reads that still see the previous byte.
            const unsigned waits = expected.empty() ? 0 : busy;
            for (unsigned i = 0; i < waits; ++i) expected.push_back("R32 0x14 0x00000000");
            expected.push_back("R32 0x14 0x00000040");
            expected.push_back(std::string("W32 0x00 ") + byte);
        }
        EXPECT_EQ(uartAccesses(trace()), expected) << busy << " busy reads per byte";
    }
}

TEST(UartModelTest, ADataByteWrittenWhileTheTransmitterIsBusyIsLost)
{
    sim::IomuxModel iomux;
    iomux.write(12 * 1, 1u << 8);  // pin 40 on function 1, the transmit line
    iomux.write(sim::IomuxModel::kCtrl, 1);
    iomux.write(sim::IomuxModel::kCtrl, 0);
    const sim::BoardWiring wiring(iomux);
    sim::UartModel uart(wiring);
    uart.setBusyPolls(2);
    uart.write(0x00, 'a');
    EXPECT_EQ(uart.read(0x14) & 0x40, 0u) << "busy with the first byte";
    uart.write(0x00, 'b');
    EXPECT_EQ(uart.read(0x14) & 0x40, 0u);
    EXPECT_EQ(uart.read(0x14) & 0x40, 0x40u) << "empty once the first byte has gone";
    uart.write(0x00, 'c');
    EXPECT_EQ(uart.console(), "ac");
    ASSERT_EQ(uart.guestErrors().size(), 1u);
    EXPECT_NE(uart.guestErrors()[0].what.find("the byte is lost"), std::string::npos)
        << uart.guestErrors()[0].what;
}

}  // namespace
}  // namespace fwtest
