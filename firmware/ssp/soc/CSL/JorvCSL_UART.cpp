// UART register layer. Every change is a read-modify-write of one register.
#include "JorvCSL_UART.h"

// Programs divisor, parity and flow control straight into the register block the caller passes,
// keeping no state of its own. The divisor setter opens the latch with DLAB, writes both bytes and
// closes it again; until then offsets 0x00 and 0x04 do not reach DataBuf and IrqEnable. Parity and
// flow control go through two helpers that change one mask bit per call and write the other bits
// back as read.
void JorvCSL_UartSetDivider(JORV_UART_REG_s *pUartReg, UINT32 Value)
{
    JORV_UART_LINE_CTRL_REG_u LineCtrl;
    JORV_UART_DIVIDER_REG_u Divider;

    LineCtrl.Data = pUartReg->LineCtrl.Data;
    LineCtrl.Bits.DLAB = 1;
    pUartReg->LineCtrl.Data = LineCtrl.Data;

    Divider.Data = pUartReg->Offset0.Dlab1.DividerLow.Data;
    // Only the low 16 bits of Value count: 0x1234 puts 0x34 here and 0x12 in DividerHigh, while
    // 0x10001 gives the same divisor as 1.
    Divider.Bits.Value = Value & 0xFFu;
    pUartReg->Offset0.Dlab1.DividerLow.Data = Divider.Data;

    Divider.Data = pUartReg->Offset0.Dlab1.DividerHigh.Data;
    Divider.Bits.Value = (Value >> 8) & 0xFFu;
    pUartReg->Offset0.Dlab1.DividerHigh.Data = Divider.Data;

    LineCtrl.Data = pUartReg->LineCtrl.Data;
    LineCtrl.Bits.DLAB = 0;
    pUartReg->LineCtrl.Data = LineCtrl.Data;
}

static void UartSetLineCtrlBit(JORV_UART_REG_s *pUartReg, UINT32 Mask, bool Set)
{
    UINT32 Word = pUartReg->LineCtrl.Data;
    Word = Set ? (Word | Mask) : (Word & ~Mask);
    pUartReg->LineCtrl.Data = Word;
}

static void UartSetModemCtrlBit(JORV_UART_REG_s *pUartReg, UINT32 Mask, bool Set)
{
    UINT32 Word = pUartReg->ModemCtrl.Data;
    Word = Set ? (Word | Mask) : (Word & ~Mask);
    pUartReg->ModemCtrl.Data = Word;
}

// These masks must agree with the bit-fields of the line and modem control unions, since the
// helpers work on the raw word.
static constexpr UINT32 kParityEnable = 1u << 3;
static constexpr UINT32 kEvenParity = 1u << 4;
static constexpr UINT32 kRts = 1u << 1;
static constexpr UINT32 kAutoFlowCtrl = 1u << 5;

void JorvCSL_UartSetParity(JORV_UART_REG_s *pUartReg, JORV_UART_PARITY_e Parity)
{
    switch (Parity) {
    case JORV_UART_PARITY_EVEN:
        UartSetLineCtrlBit(pUartReg, kParityEnable, true);
        UartSetLineCtrlBit(pUartReg, kEvenParity, true);
        break;
    case JORV_UART_PARITY_ODD:
        UartSetLineCtrlBit(pUartReg, kParityEnable, true);
        UartSetLineCtrlBit(pUartReg, kEvenParity, false);
        break;
    // With parity off, kEvenParity keeps its last value; both enabled cases write it explicitly.
    default:
        UartSetLineCtrlBit(pUartReg, kParityEnable, false);
        break;
    }
}

void JorvCSL_UartSetFlowCtrl(JORV_UART_REG_s *pUartReg, JORV_UART_FLOW_CTRL_e FlowCtrl)
{
    switch (FlowCtrl) {
    case JORV_UART_FLOW_CTRL_HARDWARE:
        // Ends with both bits set, 0x22 within the word; the software case leaves only RTS, 0x02.
        UartSetModemCtrlBit(pUartReg, kAutoFlowCtrl, true);
        UartSetModemCtrlBit(pUartReg, kRts, true);
        break;
    case JORV_UART_FLOW_CTRL_SOFTWARE:
        UartSetModemCtrlBit(pUartReg, kAutoFlowCtrl, false);
        UartSetModemCtrlBit(pUartReg, kRts, true);
        break;
    default:
        UartSetModemCtrlBit(pUartReg, kAutoFlowCtrl, false);
        UartSetModemCtrlBit(pUartReg, kRts, false);
        break;
    }
}
