// PLL programming: the clock setters and the programming of one PLL to a
// requested frequency.
#include "JorvCSL_PLL.h"
#include "JorvRTSL_PLL.h"

// Limits of the setters, Hz.
#define PLL_IDSP_MAX_FREQ   504000000u
#define PLL_CORE_MAX_FREQ   396000000u    // the core PLL at most 792 MHz
#define PLL_CORTEX_MAX_FREQ 800000000u

// The post divider lifts a general PLL's VCO target to at least this.
#define PLL_POST_MIN_FREQ 125000000u
#define PLL_POST_MAX_DIV  16u

// Fixed second and third control words of a programmed PLL.
#define PLL_CTRL2_VIDEO    0x3F710000u    // HDMI and LCD PLLs
#define PLL_CTRL2_DEFAULT  0x3F770000u
#define PLL_CTRL3_FRACTION 0x00069300u
#define PLL_CTRL3_INTEGER  0x00068300u

// 2^32: one multiplier step in fraction register units.
#define PLL_FRACTION_SCALE 4294967296.0

int JorvRTSL_PllSetFreq(int PllIdx, UINT32 Frequency)
{
    JORV_PLL_REGS_VAL_s Cur;
    JORV_PLL_REGS_VAL_s New;
    JORV_PLL_COEFF_s Coeff;
    UINT32 RefDiv;
    UINT32 Post;
    int Rval;

    if (Frequency == 0) {
        JorvCSL_PllPowerDown(PllIdx);
        JorvClkDomainCtrl.fPllVcoFreq[PllIdx] = 0.0f;
        JorvClkDomainCtrl.PllOutClkFreq[PllIdx] = 0;
        return 0;
    }

    // Already within 1 Hz: leave the PLL alone.
    const DOUBLE Diff = (DOUBLE)Frequency - (DOUBLE)JorvClkDomainCtrl.PllOutClkFreq[PllIdx];
    if (Diff > -2.0 && Diff < 2.0) {
        return 0;
    }

    JorvCSL_PllGetRegsVal(PllIdx, &Cur);
    New = Cur;

    RefDiv = JorvClkDomainCtrl.PllRefFreq[PllIdx] / (Cur.PreScaler.Bits.IntDivValue + 1);

    if (PllIdx == JORV_PLL_HDMI || PllIdx == JORV_PLL_SD) {
        Post = 1;
        Rval = JorvRTSL_CalculateHdmiPllCoeff(RefDiv, Frequency, &Coeff);
    } else {
        // The smallest post divider that puts the VCO target at 125 MHz or
        // more, at most 16 (64-bit so that no request can wrap the sum).
        const UINT64 MinPost = ((UINT64)Frequency + PLL_POST_MIN_FREQ - 1) / Frequency;
        Post = (MinPost > PLL_POST_MAX_DIV) ? PLL_POST_MAX_DIV : (UINT32)MinPost;
        Rval = JorvRTSL_CalculatePllCoeff(RefDiv, Frequency * Post, &Coeff);
    }
    if (Rval != 0) {
        return -1;
    }

    New.Ctrl.Bits.IntProg = Coeff.IntProg;
    New.Ctrl.Bits.Sdiv = Coeff.Sdiv;
    New.Ctrl.Bits.Sout = Coeff.Sout;
    New.Ctrl.Bits.PowerDown = 0;
    New.PostScaler.Bits.IntDivValue = Post - 1;

    // What the integer multiplier alone gives, to whole hertz.
    const DOUBLE IntFreq = (DOUBLE)RefDiv * (DOUBLE)(Coeff.IntProg + 1) * (DOUBLE)(Coeff.Sdiv + 1) /
                           ((DOUBLE)(Coeff.Sout + 1) * (DOUBLE)Post);
    const INT32 Fint = PLL_DoubleToInt32(IntFreq + 0.5);

    // The remainder as a fraction of one multiplier step; negative when the
    // rounded multiplier overshoots. Clamped to the register's range: a
    // request far off the multiplier grid cannot wrap into a wrong sign.
    if (Frequency == (UINT32)Fint) {
        New.Fraction = 0;
    } else {
        const INT32 Delta = (INT32)(Frequency - (UINT32)Fint);
        const DOUBLE Fraction = ((DOUBLE)(Coeff.Sout + 1) * (DOUBLE)Post * (DOUBLE)Delta) /
                                ((DOUBLE)(Coeff.Sdiv + 1) * (DOUBLE)RefDiv) * PLL_FRACTION_SCALE;
        New.Fraction = PLL_DoubleToInt32(Fraction);
    }

    New.Ctrl.Bits.ForcePllLock = 1;

    New.Ctrl2.Data =
        (PllIdx == JORV_PLL_HDMI || PllIdx == JORV_PLL_VOUT_LCD) ? PLL_CTRL2_VIDEO : PLL_CTRL2_DEFAULT;

    if (New.Ctrl.Bits.FractionalMode == 1) {
        New.Ctrl3.Data = PLL_CTRL3_FRACTION;
    } else {
        New.Ctrl3.Data = PLL_CTRL3_INTEGER;
        // An integer-mode image-processor or core PLL whose request falls
        // between two multipliers runs at the next higher one.
        if ((PllIdx == JORV_PLL_IDSP || PllIdx == JORV_PLL_CORE) && New.Fraction > 0) {
            New.Ctrl.Bits.IntProg = (Coeff.IntProg + 1) % 128;
        }
    }

    return JorvCSL_PllSetRegsVal(PllIdx, &Cur, &New);
}

int JorvRTSL_PllSetIdspClk(UINT32 Frequency)
{
    const UINT32 Clamped = (Frequency < PLL_IDSP_MAX_FREQ) ? Frequency : PLL_IDSP_MAX_FREQ;
    (void)JorvRTSL_PllSetFreq(JORV_PLL_IDSP, Clamped);
    (void)PLL_GetIdspClkFreq();
    return 0;
}

// The core PLL runs at twice the core clock.
int JorvRTSL_PllSetCoreClk(UINT32 Frequency)
{
    const UINT32 Clamped = (Frequency < PLL_CORE_MAX_FREQ) ? Frequency : PLL_CORE_MAX_FREQ;
    (void)JorvRTSL_PllSetFreq(JORV_PLL_CORE, 2 * Clamped);
    (void)PLL_GetCoreClkFreq();
    return 0;
}

int JorvRTSL_PllSetCortexClk(UINT32 Frequency)
{
    const UINT32 Clamped = (Frequency < PLL_CORTEX_MAX_FREQ) ? Frequency : PLL_CORTEX_MAX_FREQ;
    (void)JorvRTSL_PllSetFreq(JORV_PLL_CORTEX, Clamped);
    (void)PLL_GetCortexClkFreq();
    return 0;
}
