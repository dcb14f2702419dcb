// Console on UART0, transmit only, polled.
//
// JorvNonOS_UartPrintf interprets its own small conversion grammar: the
// fields of a conversion come in the fixed order '-', '0' or '.', width,
// precision, '#', 'l', conversion. Upper-case conversion letters behave as
// lower case. Every byte waits for the transmitter to be empty.
#include "JorvNonOS_UART.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "JorvCSL_RCT.h"
#include "JorvCSL_UART.h"
#include "JorvRTSL_GPIO.h"

// Drives the console directly through the UART0 registers, with no buffer and no interrupt. Set-up
// routes the pins, sets the clock divider, then the line format and last the divisor latch, and
// has to run before anything is printed. After that the formatted print walks its format string
// once, sending literal characters as it meets them and converting each number in a small stack
// buffer. Padding, text and digits all leave through the one polled character routine, so a print
// holds the caller until its last byte is handed over.
static JORV_UART_REG_s *const pNonOsUartReg = (JORV_UART_REG_s *)JORV_UART0_BASE;

static const char StringNil[6] = "(nil)";

// 24 MHz / 13 is about 1.846 MHz; at the usual 16 samples per bit and a divisor latch of 1 that
// gives roughly 115,400 baud.
static constexpr UINT32 kUartClockDivider = 13;  // 24 MHz reference / 13
static constexpr UINT32 kUartDivisorLatch = 1;
// The largest INT32, so the string loop runs to the terminator when no precision is given.
static constexpr INT32 kNoPrecision = 2147483647;

void JorvNonOS_UartInit(void)
{
    JorvRTSL_GpioConfigAltFunc(GPIO_PIN_39_UART0RX);
    JorvRTSL_GpioConfigAltFunc(GPIO_PIN_40_UART0TX);

    pJorvRCT_Reg->UartDivider.Data = kUartClockDivider;

    JORV_UART_LINE_CTRL_REG_u LineCtrl;
    LineCtrl.Data = pNonOsUartReg->LineCtrl.Data;
    LineCtrl.Data |= 3u;                          // eight data bits
    pNonOsUartReg->LineCtrl.Data = LineCtrl.Data;

    JorvCSL_UartSetParity(pNonOsUartReg, JORV_UART_PARITY_NONE);

    // Read again instead of reusing the earlier copy, which would write back the parity bits as
    // they stood before the parity call.
    LineCtrl.Data = pNonOsUartReg->LineCtrl.Data;
    LineCtrl.Data &= ~4u;                         // one stop bit
    pNonOsUartReg->LineCtrl.Data = LineCtrl.Data;

    JorvCSL_UartSetFlowCtrl(pNonOsUartReg, JORV_UART_FLOW_CTRL_NONE);
    JorvCSL_UartSetDivider(pNonOsUartReg, kUartDivisorLatch);
}

void JorvNonOS_UartPutChar(char Char)
{
    // Waiting before the write, not after, lets the call return while its own byte is still going
    // out. The wait has no time-out.
    while (pNonOsUartReg->LineStatus.Bits.TxEmpty == 0) {
    }
    pNonOsUartReg->Offset0.Dlab0.DataBuf.Data = (UINT8)Char;
}

static bool IsDigit(char Char)
{
    return Char >= '0' && Char <= '9';
}

// Reads a run of decimal digits at *ppFormat, consuming the whole run.
static INT32 UartReadNumber(const char **ppFormat)
{
    // atoi only yields the value, so the loop below has to move the pointer: "12d" returns 12 and
    // leaves it at 'd'. Callers check for a digit first, since atoi would also accept blanks or a
    // sign.
    INT32 Value = atoi(*ppFormat);
    while (IsDigit(**ppFormat)) {
        (*ppFormat)++;
    }
    return Value;
}

// Pad characters a field of Width needs around Length characters of text:
// none when the width is no wider, a negative width from '*' included.
// Length is never negative, so the subtraction cannot overflow.
static INT32 UartPadCount(INT32 Width, INT32 Length)
{
    return Width > Length ? Width - Length : 0;
}

static void UartSendPad(char Pad, INT32 Count)
{
    for (INT32 i = 0; i < Count; i++) {
        JorvNonOS_UartPutChar(Pad);
    }
}

static void UartDoPrint(const char *pFormatString, va_list pArgument)
{
    const char *p = pFormatString;

    while (*p != '\0') {
        if (*p != '%') {
            JorvNonOS_UartPutChar(*p++);
            continue;
        }
        p++;

        // Set afresh for each conversion, so no flag or width carries over to the next one.
        char Pad = ' ';
        INT32 LeftBound = 0;
        INT32 FieldWidth = 0;
        INT32 Precision = kNoPrecision;
        INT32 AltFormat = 0;

        if (*p == '-') {
            LeftBound = 1;
            p++;
        }
        // A '.' here counts as the zero flag, not as the start of a precision: "%.3s" with "ab"
        // prints "0ab". A precision needs a flag or width before it, as in "%0.3s".
        if (*p == '0' || *p == '.') {
            Pad = '0';
            p++;
        }
        if (*p == '*') {
            FieldWidth = va_arg(pArgument, int);
            p++;
        } else if (IsDigit(*p)) {
            FieldWidth = UartReadNumber(&p);
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                Precision = va_arg(pArgument, int);
                p++;
            } else if (IsDigit(*p)) {
                Precision = UartReadNumber(&p);
            } else if (*p != '\0') {
                p++;  // consumed, leaves no precision
            }
        }
        if (*p == '#') {
            AltFormat = 1;
            p++;
        }
        if (*p == 'l') {
            p++;
        }
        // Without this check the fetch below would step past the terminator and the loop would
        // read on beyond the string.
        if (*p == '\0') {
            return;  // the format ends inside a conversion
        }

        char Conversion = *p++;
        if (Conversion >= 'A' && Conversion <= 'Z') {
            Conversion = (char)(Conversion - 'A' + 'a');
        }

        // One converted number, last character first.
        char BufferLIFO[12];
        // The twelve places are just enough for the longest case, a 32-bit octal value of 11
        // digits plus its '0' prefix.
        INT32 Length = 0;
        UINT32 Value;
        UINT32 Base;
        bool Negative = false;

        switch (Conversion) {
        case 'c':
            JorvNonOS_UartPutChar((char)(va_arg(pArgument, int) & 0xFF));
            // Continues the outer loop, skipping the number output below the switch; a width has
            // no effect here.
            continue;
        case '%':
            JorvNonOS_UartPutChar('%');
            continue;
        case 's': {
            const char *pString = va_arg(pArgument, const char *);
            if (pString == nullptr) {
                pString = StringNil;
            }
            // The length is taken first, so the string must be terminated even when a precision is
            // given.
            INT32 Pads = UartPadCount(FieldWidth, (INT32)strlen(pString));
            if (LeftBound == 0) {
                UartSendPad(Pad, Pads);
            }
            for (INT32 i = 0; i < Precision && pString[i] != '\0'; i++) {
                JorvNonOS_UartPutChar((char)(pString[i] & 0x7F));
            }
            if (LeftBound != 0) {
                // Right-hand padding is spaces even with the zero flag, as zeros after a number
                // would change its value.
                UartSendPad(' ', Pads);
            }
            continue;
        }
        case 'd': {
            INT32 Signed = va_arg(pArgument, int);
            Negative = Signed < 0;
            // Negating in unsigned arithmetic keeps the lowest value defined: -2147483648 becomes
            // 2147483648.
            Value = Negative ? 0u - (UINT32)Signed : (UINT32)Signed;
            Base = 10;
            break;
        }
        case 'u':
            Value = va_arg(pArgument, unsigned int);
            Base = 10;
            AltFormat = 0;
            break;
        case 'o':
            Value = va_arg(pArgument, unsigned int);
            Base = 8;
            break;
        case 'x':
            Value = va_arg(pArgument, unsigned int);
            Base = 16;
            break;
        case 'p':
            Value = va_arg(pArgument, unsigned int);
            Base = 16;
            AltFormat = 1;
            break;
        default:
            continue;  // unknown conversion: dropped, no argument taken
        }

        // Runs at least once, so zero still prints "0". 26 in base 16 stores 'a', then '1', and is
        // sent backwards as "1a".
        do {
            UINT32 Digit = Value % Base;
            BufferLIFO[Length++] = (char)(Digit < 10 ? '0' + Digit : 'a' + Digit - 10);
            Value /= Base;
        } while (Value != 0);

        // Sign and prefix are stored last because the buffer is sent from its end; 'x' before '0'
        // comes out as "0x".
        if (Negative) {
            BufferLIFO[Length++] = '-';
        } else if (AltFormat != 0 && Base == 8) {
            BufferLIFO[Length++] = '0';
        } else if (AltFormat != 0 && Base == 16) {
            BufferLIFO[Length++] = 'x';
            BufferLIFO[Length++] = '0';
        }

        INT32 Pads = UartPadCount(FieldWidth, Length);
        if (LeftBound == 0) {
            UartSendPad(Pad, Pads);
        }
        while (Length > 0) {
            JorvNonOS_UartPutChar(BufferLIFO[--Length]);
        }
        if (LeftBound != 0) {
            UartSendPad(' ', Pads);
        }
    }
}

int JorvNonOS_UartPrintf(const char *pFormatString, ...)
{
    va_list pArgument;
    va_start(pArgument, pFormatString);
    UartDoPrint(pFormatString, pArgument);
    va_end(pArgument);
    return 0;
}
