// I2S block: only its two flash-DMA selection bits are used here.
#ifndef JORV_CSL_I2S_H
#define JORV_CSL_I2S_H

#include "JorvTypes.h"

typedef union {
    UINT32 Data;
    struct {
        UINT32 Multi24En  : 1;          // [0]
        UINT32 FdmaBurst  : 1;          // [1]
        UINT32 Reset_0    : 1;          // [2]
        UINT32 DmaBootSel : 1;          // [3]
        UINT32 Reserved   : 28;
    } Bits;
} JORV_I2S_24BITMUX_MODE_REG_u;

typedef struct {
    volatile UINT32                       Reserved[20];  // 0x00-0x4C
    volatile JORV_I2S_24BITMUX_MODE_REG_u BitmuxMode24;  // 0x50
} JORV_I2S_REG_s;
static_assert(sizeof(JORV_I2S_24BITMUX_MODE_REG_u) == 4, "I2S BitmuxMode24 register");
static_assert(offsetof(JORV_I2S_REG_s, BitmuxMode24) == 0x50, "I2S BitmuxMode24");
static_assert(sizeof(JORV_I2S_REG_s) == 0x54, "I2S block as far as it is used");

#define JORV_I2S0_BASE 0xE001A000u

static JORV_I2S_REG_s *const pJorvI2S_Reg[1] = {(JORV_I2S_REG_s *)JORV_I2S0_BASE};

// Gives the flash DMA engine to the flash I/O controller: clears FdmaBurst,
// then DmaBootSel.
JORV_EXTERN_C void JorvCSL_I2sEnableFdma(JORV_I2S_REG_s *pI2sReg);

#endif
