// UART register layer: the register block and three stateless setters.
#ifndef JORV_CSL_UART_H
#define JORV_CSL_UART_H

#include "JorvTypes.h"

// Describes the UART as a 256-byte block of 32-bit registers, with the option types its setters
// take. Each register union pairs a whole word with named bits: code loads Data into a local copy,
// changes Bits and stores Data back, so the hardware sees one full-word write. The first two words
// have two meanings chosen by LineCtrl.DLAB, so that bit must be right before either view is used.
// The static asserts tie the layout to the hardware offsets.
typedef enum : UINT8 {
    JORV_UART_PARITY_NONE = 0,
    JORV_UART_PARITY_EVEN = 1,
    JORV_UART_PARITY_ODD  = 2,
} JORV_UART_PARITY_e;

typedef enum : UINT8 {
    JORV_UART_FLOW_CTRL_NONE     = 0,
    JORV_UART_FLOW_CTRL_HARDWARE = 1,
    JORV_UART_FLOW_CTRL_SOFTWARE = 2,
} JORV_UART_FLOW_CTRL_e;

// The value is the word length minus 5, so 8 data bits are coded as 3 and every choice fits the
// two-bit DataBits field.
typedef enum _JORV_UART_DATA_BIT_e_ : UINT8 {
    JORV_UART_DATA_5_BIT = 0,
    JORV_UART_DATA_6_BIT = 1,
    JORV_UART_DATA_7_BIT = 2,
    JORV_UART_DATA_8_BIT = 3,
} JORV_UART_DATA_BIT_e;

// StopBits in the line control register is one bit wide, so these values cannot all be stored
// there directly: 2 would be cut to 0, the code for one stop bit.
typedef enum _JORV_UART_STOP_e_ : UINT8 {
    JORV_UART_STOP_1_BIT   = 0,
    JORV_UART_STOP_1D5_BIT = 1,
    JORV_UART_STOP_2_BIT   = 2,
} JORV_UART_STOP_e;

typedef union {
    UINT32 Data;
    struct {
        UINT32 DataByte : 8;        // [7:0]  byte to transmit
        UINT32 Reserved : 24;
    } Bits;
} JORV_UART_DATA_BUF_REG_u;
static_assert(sizeof(JORV_UART_DATA_BUF_REG_u) == 4, "JORV_UART_DATA_BUF_REG_u");

// Serves both divisor halves; the setter shifts the high byte down by 8 before storing it, because
// Value holds only bits 0 to 7.
typedef union {
    UINT32 Data;
    struct {
        UINT32 Value    : 8;        // [7:0]  one byte of the divisor
        UINT32 Reserved : 24;
    } Bits;
} JORV_UART_DIVIDER_REG_u;
static_assert(sizeof(JORV_UART_DIVIDER_REG_u) == 4, "JORV_UART_DIVIDER_REG_u");

typedef union {
    UINT32 Data;
    struct {
        UINT32 DataBits     : 2;    // [1:0]  JORV_UART_DATA_BIT_e
        UINT32 StopBits     : 1;    // [2]
        // Bits 3 and 4 together select parity: 0x18 is even, 0x08 is odd, and with bit 3 clear
        // parity is off.
        UINT32 ParityEnable : 1;    // [3]
        UINT32 EvenParity   : 1;    // [4]
        UINT32 Reserved     : 2;    // [6:5]
        // Has to be 0 for normal data transfer; a divisor update sets it only for the two byte
        // writes.
        UINT32 DLAB         : 1;    // [7]    divisor latch access
        UINT32 Unused       : 24;
    } Bits;
} JORV_UART_LINE_CTRL_REG_u;
static_assert(sizeof(JORV_UART_LINE_CTRL_REG_u) == 4, "JORV_UART_LINE_CTRL_REG_u");

typedef union {
    UINT32 Data;
    struct {
        UINT32 Reserved0    : 1;    // [0]
        UINT32 RTS          : 1;    // [1]
        UINT32 Reserved1    : 3;    // [4:2]
        UINT32 AutoFlowCtrl : 1;    // [5]
        UINT32 Unused       : 26;
    } Bits;
} JORV_UART_MODEM_CTRL_REG_u;
static_assert(sizeof(JORV_UART_MODEM_CTRL_REG_u) == 4, "JORV_UART_MODEM_CTRL_REG_u");

typedef union {
    UINT32 Data;
    struct {
        UINT32 Reserved : 6;        // [5:0]
        UINT32 TxEmpty  : 1;        // [6]    transmitter empty
        UINT32 Unused   : 25;
    } Bits;
} JORV_UART_LINE_STATUS_REG_u;
static_assert(sizeof(JORV_UART_LINE_STATUS_REG_u) == 4, "JORV_UART_LINE_STATUS_REG_u");

// View at offsets 0x00 and 0x04 while DLAB is 0. A store here with DLAB at 1 would change the
// divisor instead.
typedef struct {
    volatile JORV_UART_DATA_BUF_REG_u DataBuf;      // 0x00
    volatile UINT32                   IrqEnable;    // 0x04
} JORV_UART_DLAB0_REG_s;
static_assert(sizeof(JORV_UART_DLAB0_REG_s) == 8, "UART DLAB 0 view");
static_assert(offsetof(JORV_UART_DLAB0_REG_s, IrqEnable) == 0x04, "UART IrqEnable");

typedef struct {
    volatile JORV_UART_DIVIDER_REG_u DividerLow;    // 0x00
    volatile JORV_UART_DIVIDER_REG_u DividerHigh;   // 0x04
} JORV_UART_DLAB1_REG_s;
static_assert(sizeof(JORV_UART_DLAB1_REG_s) == 8, "UART DLAB 1 view");
static_assert(offsetof(JORV_UART_DLAB1_REG_s, DividerHigh) == 0x04, "UART DividerHigh");

typedef struct {
    // LineCtrl.DLAB selects which view the hardware presents at 0x00-0x04.
    union {
        JORV_UART_DLAB0_REG_s Dlab0;
        JORV_UART_DLAB1_REG_s Dlab1;
    } Offset0;                                           // 0x00-0x04
    volatile UINT32                      IntIdFifoCtrl;  // 0x08
    volatile JORV_UART_LINE_CTRL_REG_u   LineCtrl;       // 0x0C
    volatile JORV_UART_MODEM_CTRL_REG_u  ModemCtrl;      // 0x10
    volatile JORV_UART_LINE_STATUS_REG_u LineStatus;     // 0x14
    // Pads the block to its full size: 58 words are 232 bytes, and 0x18 + 232 = 256.
    volatile UINT32                      Reserved[58];   // 0x18-0xFC
} JORV_UART_REG_s;
// A field added or resized above must be balanced in Reserved, or the build stops here.
static_assert(sizeof(JORV_UART_REG_s) == 256, "UART register block");
static_assert(offsetof(JORV_UART_REG_s, Offset0) == 0x00, "UART data and divisor views");
static_assert(offsetof(JORV_UART_REG_s, IntIdFifoCtrl) == 0x08, "UART IntIdFifoCtrl");
static_assert(offsetof(JORV_UART_REG_s, LineCtrl) == 0x0C, "UART LineCtrl");
static_assert(offsetof(JORV_UART_REG_s, ModemCtrl) == 0x10, "UART ModemCtrl");
static_assert(offsetof(JORV_UART_REG_s, LineStatus) == 0x14, "UART LineStatus");

// An integer address, to be cast to JORV_UART_REG_s * before use; LineCtrl then lies at
// 0xE800500C.
#define JORV_UART0_BASE 0xE8005000u

JORV_EXTERN_C void JorvCSL_UartSetDivider(JORV_UART_REG_s *pUartReg, UINT32 Value);
JORV_EXTERN_C void JorvCSL_UartSetParity(JORV_UART_REG_s *pUartReg, JORV_UART_PARITY_e Parity);
JORV_EXTERN_C void JorvCSL_UartSetFlowCtrl(JORV_UART_REG_s *pUartReg, JORV_UART_FLOW_CTRL_e FlowCtrl);

#endif
