// PLL coefficient calculators: the output divider and the nearest integer
// multiplier for a target, from the PLL's divided reference.
#include "JorvRTSL_PLL.h"

// The VCO is aimed at no more than this.
#define PLL_VCO_MAX_FREQ 800000000u

// Nearest whole multiplier of RefDiv to the VCO target, minus 1, in the
// 7-bit field.
static UINT32 PllNearestIntProg(UINT32 RefDiv, UINT32 Target, UINT32 Sout)
{
    const DOUBLE Multiplier = ((DOUBLE)Target * (DOUBLE)(Sout + 1)) / (DOUBLE)RefDiv;
    return (PLL_DoubleToUint32(Multiplier + 0.5) - 1) % 128;
}

// Sout + 1 is the largest output divider that keeps the VCO, Target times
// the divider, at or below 800 MHz. Targets outside 50-800 MHz give field
// values taken modulo their widths; no caller asks for one.
int JorvRTSL_CalculatePllCoeff(UINT32 RefDiv, UINT32 Target, JORV_PLL_COEFF_s *pCoeff)
{
    // A PLL without a usable reference (an external source nobody described)
    // or a target of 0 has no coefficients.
    if (RefDiv == 0 || Target == 0) {
        return -1;
    }
    pCoeff->Sdiv = 0;
    pCoeff->Sout = (PLL_VCO_MAX_FREQ / Target - 1) % 16;
    pCoeff->IntProg = PllNearestIntProg(RefDiv, Target, pCoeff->Sout);
    return 0;
}

// As above with the output frequency as target, except that from 800 MHz up
// the VCO runs at the frequency itself.
int JorvRTSL_CalculateHdmiPllCoeff(UINT32 RefDiv, UINT32 Frequency, JORV_PLL_COEFF_s *pCoeff)
{
    if (RefDiv == 0 || Frequency == 0) {
        return -1;
    }
    pCoeff->Sdiv = 0;
    if (Frequency >= PLL_VCO_MAX_FREQ) {
        pCoeff->Sout = 0;
    } else {
        pCoeff->Sout = (PLL_VCO_MAX_FREQ / Frequency - 1) % 16;
    }
    pCoeff->IntProg = PllNearestIntProg(RefDiv, Frequency, pCoeff->Sout);
    return 0;
}
