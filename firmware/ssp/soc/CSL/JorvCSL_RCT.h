// Clock and reset controller (RCT) at 0xEC170000: the register block.
#ifndef JORV_CSL_RCT_H
#define JORV_CSL_RCT_H

#include "JorvTypes.h"

typedef union {
    UINT32 Data;
    struct {
        UINT32 Divider  : 24;       // [23:0] UART clock = reference / Divider
        UINT32 Reserved : 8;
    } Bits;
} JORV_RCT_UART_DIVIDER_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 FlashReset : 1;      // [0]
        UINT32 CfReset    : 1;      // [1]
        UINT32 Reserved0  : 1;      // [2]
        UINT32 FioReset1  : 1;      // [3]
        UINT32 Reserved1  : 28;
    } Bits;
} JORV_PLL_SOFT_RESET1_REG_u;

typedef struct {
    volatile UINT32 DS0;
    volatile UINT32 DS1;
} JORV_GPIO_DS_CTRL_REG_s;

typedef struct {
    volatile UINT32                      Reserved0[14];     // 0x000-0x034
    volatile JORV_RCT_UART_DIVIDER_REG_u UartDivider;       // 0x038
    volatile UINT32                      Reserved1[14];     // 0x03C-0x070
    volatile JORV_PLL_SOFT_RESET1_REG_u  SoftReset1;        // 0x074
    volatile UINT32                      Reserved2[167];    // 0x078-0x310
    JORV_GPIO_DS_CTRL_REG_s              IoCtrlGpioDS[4];   // 0x314-0x330
    volatile UINT32                      Reserved3[131];    // 0x334-0x53C
} JORV_RCT_REG_s;
static_assert(offsetof(JORV_RCT_REG_s, UartDivider) == 0x038, "RCT UartDivider");
static_assert(offsetof(JORV_RCT_REG_s, SoftReset1) == 0x074, "RCT SoftReset1");
static_assert(offsetof(JORV_RCT_REG_s, IoCtrlGpioDS) == 0x314, "RCT IoCtrlGpioDS");
static_assert(sizeof(JORV_RCT_REG_s) == 0x540, "RCT register block");

#define JORV_RCT_BASE 0xEC170000u

static JORV_RCT_REG_s *const pJorvRCT_Reg = (JORV_RCT_REG_s *)JORV_RCT_BASE;

#endif
