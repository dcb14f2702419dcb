// Clock domain: the clock record, the output frequency of each PLL computed
// from its registers, the clock getters and the clock initialisation.
//
// Only the clock code computes in floating point (double precision, start-up
// enables the VFP); results are rounded to whole hertz by adding 0.5 and
// truncating.
#include "JorvRTSL_PLL.h"

#include <string.h>

#include "JorvCSL_PLL.h"
#include "JorvCSL_PWC.h"
#include "JorvCSL_RCT.h"
#include "JorvCSL_RTC.h"

JORV_CLK_DOMAIN_CTRL_s JorvClkDomainCtrl = {
    24000000,
    {24000000, 24000000, 24000000, 24000000, 24000000, 24000000, 24000000, 24000000, 24000000,
     24000000},
    {},
    {},
    {},
};

// 2^-32: the weight of one unit of the fraction register.
#define PLL_FRACTION_UNIT (1.0 / 4294967296.0)

UINT32 PLL_GetPllFreq(int PllIdx)
{
    JORV_PLL_REGS_VAL_s Regs;
    JorvCSL_PllGetRegsVal(PllIdx, &Regs);

    // In reset or powered down: no output, and the VCO entry keeps its value.
    if (Regs.Ctrl.Bits.ForcePllReset != 0 || Regs.Ctrl.Bits.PowerDown != 0) {
        return 0;
    }
    if (Regs.Ctrl.Bits.Bypass != 0) {
        return JorvClkDomainCtrl.PllRefFreq[PllIdx];
    }

    const UINT32 RefTimesSdiv = JorvClkDomainCtrl.PllRefFreq[PllIdx] * (Regs.Ctrl.Bits.Sdiv + 1);
    DOUBLE Multiplier = (DOUBLE)(Regs.Ctrl.Bits.IntProg + 1);
    if (Regs.Ctrl.Bits.FractionalMode != 0 && Regs.Fraction != 0) {
        Multiplier += (DOUBLE)Regs.Fraction * PLL_FRACTION_UNIT;  // a negative fraction lowers it
    }

    const DOUBLE Vco = (Multiplier * (DOUBLE)RefTimesSdiv) / (DOUBLE)(Regs.PreScaler.Bits.IntDivValue + 1);
    JorvClkDomainCtrl.fPllVcoFreq[PllIdx] = (float)Vco;

    const DOUBLE Fout =
        Vco / (DOUBLE)((Regs.Ctrl.Bits.Sout + 1) * (Regs.PostScaler.Bits.IntDivValue + 1));
    return PLL_DoubleToUint32(Fout + 0.5);
}

// Recomputes a PLL's output from its registers into its slot.
static UINT32 PllRefreshOut(int PllIdx)
{
    JorvClkDomainCtrl.PllOutClkFreq[PllIdx] = PLL_GetPllFreq(PllIdx);
    return JorvClkDomainCtrl.PllOutClkFreq[PllIdx];
}

// The reference a PLL runs from: an external source when its reference
// select says so, the chip's reference clock otherwise.
static UINT32 PllSelectedRefFreq(UINT32 ClkRefSel, volatile JORV_USE_EXTERNAL_VIN_CLK_REG_u *pSrc)
{
    if (ClkRefSel == 0) {
        return JorvClkDomainCtrl.ClkRefFreq;
    }
    JORV_USE_EXTERNAL_VIN_CLK_REG_u Src;
    Src.Data = pSrc->Data;
    return JorvClkDomainCtrl.ExtClkConfig.VaSrcClkFreq[Src.Bits.ExtClkSrcFromVIN];
}

// The TV video clock has no slot of its own: it is parked in the HDMI slot.
UINT32 PLL_GetVoutTvClkFreq(void)
{
    JORV_CLK_REF_EXTERNAL_REG_u RefSel;
    RefSel.Data = pJorvRCT_Reg->HdmiRefClkCtrl.Data;
    JorvClkDomainCtrl.PllRefFreq[JORV_PLL_HDMI] =
        PllSelectedRefFreq(RefSel.Bits.ClkRefSel, &pJorvRCT_Reg->VoutTvRefClkCtrl1);
    JorvClkDomainCtrl.PllOutClkFreq[JORV_PLL_HDMI] = PLL_GetPllFreq(JORV_PLL_HDMI) / 10;
    return JorvClkDomainCtrl.PllOutClkFreq[JORV_PLL_HDMI];
}

// An LCD output that shares the TV video clock takes whatever the HDMI slot
// holds: in the refresh order that is the TV clock just computed.
UINT32 PLL_GetVoutLcdClkFreq(void)
{
    JORV_USE_COMMON_VO_CLOCK_REG_u Common;
    Common.Data = pJorvRCT_Reg->VoutLcdUseVoutTvClk.Data;
    if (Common.Bits.UseCommonVOClk != 0) {
        JorvClkDomainCtrl.PllOutClkFreq[JORV_PLL_VOUT_LCD] =
            JorvClkDomainCtrl.PllOutClkFreq[JORV_PLL_HDMI];
    } else {
        JORV_CLK_REF_EXTERNAL_REG_u RefSel;
        RefSel.Data = pJorvRCT_Reg->VoutLcdRefClkCtrl0.Data;
        JorvClkDomainCtrl.PllRefFreq[JORV_PLL_VOUT_LCD] =
            PllSelectedRefFreq(RefSel.Bits.ClkRefSel, &pJorvRCT_Reg->VoutLcdRefClkCtrl1);
        JorvClkDomainCtrl.PllOutClkFreq[JORV_PLL_VOUT_LCD] = PLL_GetPllFreq(JORV_PLL_VOUT_LCD);
    }
    return JorvClkDomainCtrl.PllOutClkFreq[JORV_PLL_VOUT_LCD];
}

UINT32 PLL_GetSdClkFreq(void)
{
    return PllRefreshOut(JORV_PLL_SD);
}

UINT32 PLL_GetHdmiClkFreq(void)
{
    JorvClkDomainCtrl.PllRefFreq[JORV_PLL_HDMI] = JorvClkDomainCtrl.ClkRefFreq;
    return PllRefreshOut(JORV_PLL_HDMI);
}

// The audio PLL is evaluated (and its VCO entry refreshed) even when the
// audio clock comes from the external audio clock.
UINT32 PLL_GetAudioClkFreq(void)
{
    JORV_CLK_REF_EXTERNAL_REG_u RefSel;
    RefSel.Data = pJorvRCT_Reg->AudioRefClkCtrl0.Data;
    JorvClkDomainCtrl.PllRefFreq[JORV_PLL_AUDIO] =
        PllSelectedRefFreq(RefSel.Bits.ClkRefSel, &pJorvRCT_Reg->AudioRefClkCtrl1);
    const UINT32 PllFreq = PLL_GetPllFreq(JORV_PLL_AUDIO);

    JORV_USE_EXTERNAL_CLK_REG_u Ext;
    Ext.Data = pJorvRCT_Reg->AudioExtClkCtrl.Data;
    JorvClkDomainCtrl.PllOutClkFreq[JORV_PLL_AUDIO] =
        (Ext.Bits.ExtClkSrc != 0) ? JorvClkDomainCtrl.ExtClkConfig.AudioFreq : PllFreq;
    return JorvClkDomainCtrl.PllOutClkFreq[JORV_PLL_AUDIO];
}

UINT32 PLL_GetSensorClkFreq(void)
{
    return PllRefreshOut(JORV_PLL_SENSOR);
}

UINT32 PLL_GetIdspClkFreq(void)
{
    return PllRefreshOut(JORV_PLL_IDSP);
}

UINT32 PLL_GetDdrioClkFreq(void)
{
    return PllRefreshOut(JORV_PLL_DDRIO);
}

UINT32 PLL_GetCoreClkFreq(void)
{
    return PllRefreshOut(JORV_PLL_CORE);
}

// The power controller and RTC layers keep the processor clock as cycles
// per millisecond for their delays.
UINT32 PLL_GetCortexClkFreq(void)
{
    const UINT32 Freq = PllRefreshOut(JORV_PLL_CORTEX);
    JorvCSL_PwcSetDelayTime(Freq);
    JorvCSL_RtcSetDelayTime(Freq);
    return Freq;
}

UINT32 PLL_GetEnetClkFreq(void)
{
    return PllRefreshOut(JORV_PLL_ENET);
}

// Refresh order: the LCD getter runs right after the TV getter so that a
// shared video clock reaches it, and the HDMI getter then puts the HDMI
// PLL's own output back in its slot.
static JORV_PLL_GET_CLK_FREQ_f PLL_GetPllOutClkFreqTable[] = {
    PLL_GetVoutTvClkFreq, PLL_GetVoutLcdClkFreq, PLL_GetSdClkFreq,    PLL_GetHdmiClkFreq,
    PLL_GetAudioClkFreq,  PLL_GetSensorClkFreq,  PLL_GetIdspClkFreq,  PLL_GetDdrioClkFreq,
    PLL_GetCoreClkFreq,   PLL_GetCortexClkFreq,  PLL_GetEnetClkFreq,
};
static_assert(sizeof(PLL_GetPllOutClkFreqTable) / sizeof(PLL_GetPllOutClkFreqTable[0]) == 11,
              "eleven clock getters");

int JorvRTSL_PllSetClkRef(UINT32 ClkRefFreq)
{
    UINT32 Pll;
    UINT32 Getter;

    // An unchanged reference keeps every per-PLL reference as it stands (an
    // external one included) until the getters set them again.
    if (ClkRefFreq != JorvClkDomainCtrl.ClkRefFreq) {
        JorvClkDomainCtrl.ClkRefFreq = ClkRefFreq;
        for (Pll = 0; Pll < JORV_NUM_PLL; Pll++) {
            JorvClkDomainCtrl.PllRefFreq[Pll] = ClkRefFreq;
        }
    }
    for (Getter = 0; Getter < sizeof(PLL_GetPllOutClkFreqTable) / sizeof(PLL_GetPllOutClkFreqTable[0]);
         Getter++) {
        (void)PLL_GetPllOutClkFreqTable[Getter]();
    }
    return 0;
}

// Sets or clears FractionalMode by a read-modify-write of a control register.
static void PllSetFractionalMode(volatile JORV_PLL_CTRL_REG_u *pCtrl, UINT32 Fractional)
{
    JORV_PLL_CTRL_REG_u Ctrl;
    Ctrl.Data = pCtrl->Data;
    Ctrl.Bits.FractionalMode = Fractional;
    pCtrl->Data = Ctrl.Data;
}

int JorvRTSL_PllInit(UINT32 ClkRefFreq, JORV_PLL_EXT_CLK_CONFIG_s *pExtClkConfig)
{
    if (pExtClkConfig != NULL) {
        memmove(&JorvClkDomainCtrl.ExtClkConfig, pExtClkConfig, sizeof(JORV_PLL_EXT_CLK_CONFIG_s));
    }

    // Integer mode: Cortex, core, DDR I/O, image processor, SD.
    PllSetFractionalMode(&pJorvRCT_Reg->CortexCtrl, 0);
    PllSetFractionalMode(&pJorvRCT_Reg->CoreCtrl, 0);
    PllSetFractionalMode(&pJorvRCT_Reg->DdrCtrl, 0);
    PllSetFractionalMode(&pJorvRCT_Reg->IdspCtrl, 0);
    PllSetFractionalMode(&pJorvRCT_Reg->SdCtrl, 0);
    // Fractional mode: audio, Ethernet, sensor, HDMI, LCD.
    PllSetFractionalMode(&pJorvRCT_Reg->AudioCtrl, 1);
    PllSetFractionalMode(&pJorvRCT_Reg->EnetCtrl, 1);
    PllSetFractionalMode(&pJorvRCT_Reg->SensorCtrl, 1);
    PllSetFractionalMode(&pJorvRCT_Reg->HdmiCtrl, 1);
    PllSetFractionalMode(&pJorvRCT_Reg->VoutLcdCtrl, 1);

    return JorvRTSL_PllSetClkRef(ClkRefFreq);
}
