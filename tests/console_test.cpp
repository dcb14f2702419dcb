// Console: the formatted print's grammar byte for byte, and the UART bring-up.
#include "firmware_fixture.h"

#include <climits>
#include <variant>

namespace fwtest {
namespace {

constexpr uint32_t kUart = 0xE8005000;
constexpr uint32_t kRct = 0xEC170000;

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
    for (const PrintCase &c : kPrintCases)
        EXPECT_EQ(print(c), c.expected) << "format \"" << c.format << "\"";
}

TEST_F(ConsoleTest, AFormatCutInsideAConversionReadsNothingBehindItsTerminator)
{
    boot();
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

TEST_F(ConsoleTest, BringUpSetsEightDataBitsNoParityOneStopBitNoFlowControlDivisorOne)
{
    boot();
    presetUart(soc.uart());
    trace().clear();
    callOk("JorvNonOS_UartInit");

    EXPECT_EQ(soc.uart().lineCtrl(), 0x73u) << "8 data bits, 1 stop, parity off, DLAB clear";
    EXPECT_EQ(soc.uart().modemCtrl(), 0xDDu) << "AutoFlowCtrl and RTS clear, rest kept";
    EXPECT_EQ(soc.uart().dividerLow(), 0x00ABCD01u);
    EXPECT_EQ(soc.uart().dividerHigh(), 0x00005600u);
    EXPECT_EQ(soc.uart().irqEnable(), 0x05u) << "interrupt enable untouched";
    EXPECT_EQ(soc.rct().word(0x38), 13u) << "UART clock divider";
    EXPECT_TRUE(soc.uart().guestErrors().empty());

    const std::vector<std::string> expected = {
        "R32 0x0C 0x0000007C", "W32 0x0C 0x0000007F",  // eight data bits
        "R32 0x0C 0x0000007F", "W32 0x0C 0x00000077",  // parity enable off
        "R32 0x0C 0x00000077", "W32 0x0C 0x00000073",  // one stop bit
        "R32 0x10 0x000000FF", "W32 0x10 0x000000DF",  // auto flow control off
        "R32 0x10 0x000000DF", "W32 0x10 0x000000DD",  // RTS off
        "R32 0x0C 0x00000073", "W32 0x0C 0x000000F3",  // DLAB on
        "R32 0x00 0x00ABCD12", "W32 0x00 0x00ABCD01",  // divisor low
        "R32 0x04 0x00005634", "W32 0x04 0x00005600",  // divisor high
        "R32 0x0C 0x000000F3", "W32 0x0C 0x00000073",  // DLAB off
    };
    EXPECT_EQ(uartAccesses(trace()), expected);

    // The clock divider is a plain write, made before the line is set up.
    const auto rct = trace().inRange(kRct + 0x38, kRct + 0x3C);
    ASSERT_EQ(rct.size(), 1u) << "one access to UartDivider";
    EXPECT_TRUE(rct[0].write);
    EXPECT_EQ(rct[0].value, 13u);
    const auto uart = trace().inRange(kUart, kUart + 0x100);
    ASSERT_FALSE(uart.empty());
    EXPECT_LT(rct[0].seq, uart.front().seq) << "clock divider set before the line";
}

TEST_F(ConsoleTest, EachByteWaitsForTheTransmitterToBeEmpty)
{
    boot();
    trace().clear();
    const uint32_t format = placeString("a%db");
    EXPECT_EQ(callOk("JorvNonOS_UartPrintf", {format, 7}), 0);
    const std::vector<std::string> expected = {
        "R32 0x14 0x00000040", "W32 0x00 0x00000061",
        "R32 0x14 0x00000040", "W32 0x00 0x00000037",
        "R32 0x14 0x00000040", "W32 0x00 0x00000062",
    };
    EXPECT_EQ(uartAccesses(trace()), expected);
}

}  // namespace
}  // namespace fwtest
