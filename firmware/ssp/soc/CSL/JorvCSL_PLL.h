// PLL register layer of the clock and reset controller: reads a PLL's six
// registers into a snapshot, writes a new snapshot back through the
// programming sequence, powers a PLL down. Keeps no state.
#ifndef JORV_CSL_PLL_H
#define JORV_CSL_PLL_H

#include "JorvCSL_RCT.h"
#include "JorvTypes.h"

// One PLL's registers as words; lives on the caller's stack.
typedef struct {
    JORV_PLL_CTRL_REG_u    Ctrl;
    JORV_PLL_CTRL2_REG_u   Ctrl2;
    JORV_PLL_CTRL3_REG_u   Ctrl3;
    INT32                  Fraction;    // 2^-32 units added to the multiplier
    JORV_JDIV_SCALER_REG_u PreScaler;
    JORV_JDIV_SCALER_REG_u PostScaler;
} JORV_PLL_REGS_VAL_s;
static_assert(sizeof(JORV_PLL_REGS_VAL_s) == 24, "PLL register snapshot");
static_assert(offsetof(JORV_PLL_REGS_VAL_s, Fraction) == 12, "snapshot Fraction");
static_assert(offsetof(JORV_PLL_REGS_VAL_s, PostScaler) == 20, "snapshot PostScaler");

// Reads the PLL's registers (PLL index below JORV_NUM_PLL). An absent fraction
// register reads as 0, an absent scaler as divider 0; both scaler words come
// back with WriteEnable clear. Returns 0.
JORV_EXTERN_C int JorvCSL_PllGetRegsVal(int PllIdx, JORV_PLL_REGS_VAL_s *pRegsVal);
// Writes pNew into the PLL's registers through the enable, reset and bypass
// pulses and the settling waits; pNew is updated as the sequence goes (its
// FractionalMode is cleared when the fraction is 0). Returns 0.
JORV_EXTERN_C int JorvCSL_PllSetRegsVal(int PllIdx, const JORV_PLL_REGS_VAL_s *pCur,
                                        JORV_PLL_REGS_VAL_s *pNew);
// Sets PowerDown in the PLL's control register (read-modify-write). Returns 0.
JORV_EXTERN_C int JorvCSL_PllPowerDown(int PllIdx);

#endif
