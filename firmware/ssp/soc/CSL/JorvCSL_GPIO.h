// GPIO groups, pin multiplexer and pull registers: register blocks and the
// multiplexer's register layer.
#ifndef JORV_CSL_GPIO_H
#define JORV_CSL_GPIO_H

#include "JorvTypes.h"

// Pin id: alternate-function number in bits 12-15, pin number in bits 0-11.
typedef enum : UINT16 {
    // The id unpacks as 0x1027 >> 12 = 1 for the function and 0x1027 & 0xFFF = 0x27 = 39 for the
    // pin.
    GPIO_PIN_39_UART0RX = 0x1027,
    GPIO_PIN_40_UART0TX = 0x1028,
    GPIO_PIN_54         = 0x0036,
    // Same pin as GPIO_PIN_54 (0x36 = 54), but with function 2 instead of 0. The two ids compare
    // unequal, so a test for the same pin must use bits 0-11 alone.
    GPIO_PIN_54_NAND_WP = 0x2036,
    JORV_NUM_GPIO_PIN   = 114,
} JORV_GPIO_PIN_ID_e;

typedef enum : UINT8 {
    JORV_GPIO_GROUP0 = 0,
    JORV_GPIO_GROUP1,
    JORV_GPIO_GROUP2,
    JORV_GPIO_GROUP3,
    // Must stay last: its value, 4, sizes pJorvGPIO_Reg, and a group added above it needs a base
    // address in that table, or its entry is a null pointer.
    JORV_NUM_GPIO_GROUP,
} JORV_GPIO_GROUP_e;

typedef union {
    UINT32 Data;
    struct {
        UINT32 Enable   : 1;        // [0]
        UINT32 Reserved : 31;
    } Bits;
} JORV_GPIO_ENABLE_REG_u;

typedef struct {
    volatile UINT32                 PinLevel;      // 0x00
    volatile UINT32                 PinDirection;  // 0x04
    volatile UINT32                 IntType;       // 0x08
    volatile UINT32                 IntDualEdge;   // 0x0C
    volatile UINT32                 IntPolarity;   // 0x10
    volatile UINT32                 IntEnable;     // 0x14
    volatile UINT32                 Reserved;      // 0x18
    volatile UINT32                 IntStatusRaw;  // 0x1C
    volatile UINT32                 IntStatus;     // 0x20
    volatile UINT32                 IntClear;      // 0x24
    volatile UINT32                 PinMask;       // 0x28
    volatile JORV_GPIO_ENABLE_REG_u Enable;        // 0x2C
} JORV_GPIO_REG_s;
static_assert(offsetof(JORV_GPIO_REG_s, PinDirection) == 0x04, "GPIO PinDirection");
static_assert(offsetof(JORV_GPIO_REG_s, IntEnable) == 0x14, "GPIO IntEnable");
static_assert(offsetof(JORV_GPIO_REG_s, Reserved) == 0x18, "GPIO Reserved");
static_assert(offsetof(JORV_GPIO_REG_s, IntStatus) == 0x20, "GPIO IntStatus");
static_assert(offsetof(JORV_GPIO_REG_s, IntClear) == 0x24, "GPIO IntClear");
static_assert(offsetof(JORV_GPIO_REG_s, PinMask) == 0x28, "GPIO PinMask");
static_assert(offsetof(JORV_GPIO_REG_s, Enable) == 0x2C, "GPIO Enable");
static_assert(sizeof(JORV_GPIO_REG_s) == 0x30, "GPIO register block");

// A pin's 3-bit function is spread over the three words at the pin's bit position. Function 5
// (binary 101) sets the bit in Low and Hi and clears it in Mid; the range is 0 to 7.
typedef struct {
    volatile UINT32 RegValLow;      // +0 bit 0 of each pin's function
    volatile UINT32 RegValMid;      // +4 bit 1
    volatile UINT32 RegValHi;       // +8 bit 2
} JORV_IOMUX_PIN_CONFIG_REG_s;
static_assert(sizeof(JORV_IOMUX_PIN_CONFIG_REG_s) == 12, "IOMUX group planes");

typedef union {
    UINT32 Data;
    struct {
        UINT32 Enable   : 1;        // [0] pulsed 0, 1, 0 to apply the planes
        UINT32 Reserved : 31;
    } Bits;
} JORV_IOMUX_CTRL_REG_u;

typedef struct {
    // Indexed by pin group, 12 bytes apart, so group 3 starts at 3 * 12 = 0x24. The register layer
    // does not check the index; 4 would already fall into Reserved.
    JORV_IOMUX_PIN_CONFIG_REG_s    RegSet[4];      // 0x00-0x2C
    volatile UINT32                Reserved[48];   // 0x30-0xEC
    volatile JORV_IOMUX_CTRL_REG_u RegCtrl;        // 0xF0
} JORV_IOMUX_REG_s;
static_assert(offsetof(JORV_IOMUX_REG_s, RegSet[3]) == 0x24, "IOMUX RegSet[3]");
static_assert(offsetof(JORV_IOMUX_REG_s, Reserved) == 0x30, "IOMUX Reserved");
static_assert(offsetof(JORV_IOMUX_REG_s, RegCtrl) == 0xF0, "IOMUX RegCtrl");
static_assert(sizeof(JORV_IOMUX_REG_s) == 244, "IOMUX register block");

// The pull registers of the RTC block, as far as the pins use them.
typedef struct {
    // Padding that keeps the offsets below true: 24 words are 0x60 bytes, which puts GpioPullEn at
    // 0xE8015080 with the base address used here.
    volatile UINT32 Reserved0[24];  // 0x00-0x5C
    volatile UINT32 GpioPullEn[4];  // 0x60
    volatile UINT32 Reserved1;      // 0x70
    volatile UINT32 GpioPullDir[4]; // 0x74
} JORV_RTC_REG_s;
static_assert(offsetof(JORV_RTC_REG_s, GpioPullEn) == 0x60, "RTC GpioPullEn");
static_assert(offsetof(JORV_RTC_REG_s, GpioPullDir) == 0x74, "RTC GpioPullDir");
static_assert(sizeof(JORV_RTC_REG_s) == 0x84, "RTC pull registers");

extern JORV_GPIO_REG_s *const pJorvGPIO_Reg[JORV_NUM_GPIO_GROUP];
static JORV_IOMUX_REG_s *const pJorvIOMUX_Reg = (JORV_IOMUX_REG_s *)0xE8016000u;
static JORV_RTC_REG_s *const _pJorvRTC_Reg = (JORV_RTC_REG_s *)0xE8015020u;

// Takes three words in the order Low, Mid, Hi and overwrites the planes whole, so pPinFuncs must
// hold the functions of all pins in the group.
JORV_EXTERN_C int JorvCSL_GpioSetPinGrpFunc(UINT32 PinGroup, UINT32 *pPinFuncs);
// Changes one pin and keeps the others by read-modify-write. BitPos must be below 32 because it is
// a shift count; bits of AltFunc above bit 2 are ignored. The result is 0 in all cases.
JORV_EXTERN_C int JorvCSL_GpioEnableAltFunc(UINT32 PinGroup, UINT32 BitPos, UINT32 AltFunc);

#endif
