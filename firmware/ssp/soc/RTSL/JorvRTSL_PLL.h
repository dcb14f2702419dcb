// Clock tree record, PLL getters and setters.
//
// The PLL registers are the truth; JorvClkDomainCtrl caches what the getters
// last computed from them. Frequencies are in Hz throughout.
#ifndef JORV_RTSL_PLL_H
#define JORV_RTSL_PLL_H

#include "JorvTypes.h"

typedef enum _JORV_PLL_IDX_e_ {
    JORV_PLL_VOUT_LCD = 0,
    JORV_PLL_SD,
    JORV_PLL_SENSOR,
    JORV_PLL_IDSP,
    JORV_PLL_DDRIO,
    JORV_PLL_CORE,      // runs at twice the core clock
    JORV_PLL_AUDIO,
    JORV_PLL_HDMI,
    JORV_PLL_CORTEX,
    JORV_PLL_ENET,
    JORV_NUM_PLL,
} JORV_PLL_IDX_e;

typedef enum _JORV_PLL_VA_EXT_CLK_e_ {
    JORV_PLL_VA_EXT_XXGPIO125 = 0,
    JORV_PLL_VA_EXT_CLK_SI,
    JORV_PLL_VA_EXT_LVDS_SCLK,
    JORV_PLL_VA_EXT_MIPI_CLK,
    JORV_PLL_VA_EXT_MIPI_PIP_CLK,
    JORV_NUM_PLL_VA_EXT_CLK,
} JORV_PLL_VA_EXT_CLK_e;

typedef struct {
    UINT32 VoutLcdFreq;
    UINT32 VoutTvFreq;
    UINT32 AudioFreq;
    UINT32 Audio1ChFreq;
    UINT32 SpClkSelection;
    UINT32 VaSrcClkFreq[JORV_NUM_PLL_VA_EXT_CLK];
} JORV_PLL_EXT_CLK_CONFIG_s;
static_assert(sizeof(JORV_PLL_EXT_CLK_CONFIG_s) == 40, "external clock configuration");

typedef struct {
    UINT32 ClkRefFreq;
    UINT32 PllRefFreq[JORV_NUM_PLL];
    UINT32 PllOutClkFreq[JORV_NUM_PLL];
    JORV_PLL_EXT_CLK_CONFIG_s ExtClkConfig;
    float fPllVcoFreq[JORV_NUM_PLL];
} JORV_CLK_DOMAIN_CTRL_s;
static_assert(sizeof(JORV_CLK_DOMAIN_CTRL_s) == 164, "clock domain record");
static_assert(offsetof(JORV_CLK_DOMAIN_CTRL_s, PllOutClkFreq) == 44, "PllOutClkFreq");
static_assert(offsetof(JORV_CLK_DOMAIN_CTRL_s, fPllVcoFreq) == 124, "fPllVcoFreq");

JORV_EXTERN_C JORV_CLK_DOMAIN_CTRL_s JorvClkDomainCtrl;

// Multiplier and dividers that a coefficient calculator hands back.
typedef struct {
    UINT32 IntProg : 7;     // integer multiplier - 1
    UINT32 Sdiv    : 4;     // reference multiplier - 1 (always 0 here)
    UINT32 Sout    : 4;     // output divider - 1
} JORV_PLL_COEFF_s;

typedef UINT32 (*JORV_PLL_GET_CLK_FREQ_f)(void);

// Whole-hertz conversions of the clock arithmetic: the value truncated
// toward zero, saturated at the ends of the type (and 0 for a NaN) so that an
// out-of-range result never becomes an undefined conversion.
static inline UINT32 PLL_DoubleToUint32(DOUBLE Value)
{
    if (!(Value > 0.0)) {
        return 0;
    }
    if (Value >= 4294967295.0) {
        return 0xFFFFFFFFu;
    }
    return (UINT32)Value;
}

static inline INT32 PLL_DoubleToInt32(DOUBLE Value)
{
    if (Value != Value) {
        return 0;
    }
    if (Value >= 2147483647.0) {
        return 0x7FFFFFFF;
    }
    if (Value <= -2147483648.0) {
        return (INT32)0x80000000u;
    }
    return (INT32)Value;
}

// Output frequency of one PLL computed from its registers and its
// reference; refreshes its VCO entry when the PLL runs. 0 when the PLL is
// powered down or held in reset, the reference when bypassed.
JORV_EXTERN_C UINT32 PLL_GetPllFreq(int PllIdx);

// The clock getters: each evaluates its PLL, stores the result in
// PllOutClkFreq and returns it.
JORV_EXTERN_C UINT32 PLL_GetVoutTvClkFreq(void);   // parked in the HDMI slot
JORV_EXTERN_C UINT32 PLL_GetVoutLcdClkFreq(void);
JORV_EXTERN_C UINT32 PLL_GetSdClkFreq(void);
JORV_EXTERN_C UINT32 PLL_GetHdmiClkFreq(void);
JORV_EXTERN_C UINT32 PLL_GetAudioClkFreq(void);
JORV_EXTERN_C UINT32 PLL_GetSensorClkFreq(void);
JORV_EXTERN_C UINT32 PLL_GetIdspClkFreq(void);
JORV_EXTERN_C UINT32 PLL_GetDdrioClkFreq(void);
JORV_EXTERN_C UINT32 PLL_GetCoreClkFreq(void);     // the core PLL, twice the core clock
JORV_EXTERN_C UINT32 PLL_GetCortexClkFreq(void);   // also updates the delay words
JORV_EXTERN_C UINT32 PLL_GetEnetClkFreq(void);

// Adopts a reference frequency and refreshes every output. Returns 0.
JORV_EXTERN_C int JorvRTSL_PllSetClkRef(UINT32 ClkRefFreq);
// Clock initialisation, before any other clock call: takes the external
// clock configuration (may be NULL), sets each PLL's integer or fractional
// mode and refreshes every output. Returns 0.
JORV_EXTERN_C int JorvRTSL_PllInit(UINT32 ClkRefFreq, JORV_PLL_EXT_CLK_CONFIG_s *pExtClkConfig);

// Programs a PLL to Frequency (0 powers it down). A PLL already within 1 Hz
// of the request is left alone. Returns 0, or -1 when no coefficients exist
// for the request (then no register is written).
JORV_EXTERN_C int JorvRTSL_PllSetFreq(int PllIdx, UINT32 Frequency);
// The clock setters: clamp the request to the clock's limit, program its
// PLL and refresh the record. Return 0.
JORV_EXTERN_C int JorvRTSL_PllSetIdspClk(UINT32 Frequency);     // at most 504 MHz
JORV_EXTERN_C int JorvRTSL_PllSetCoreClk(UINT32 Frequency);     // at most 396 MHz
JORV_EXTERN_C int JorvRTSL_PllSetCortexClk(UINT32 Frequency);   // at most 800 MHz

// Coefficients for a VCO target (general PLLs) or an output frequency
// (HDMI and SD PLLs) from the divided reference RefDiv. Return 0, or -1 for
// a divided reference of 0.
JORV_EXTERN_C int JorvRTSL_CalculatePllCoeff(UINT32 RefDiv, UINT32 Target, JORV_PLL_COEFF_s *pCoeff);
JORV_EXTERN_C int JorvRTSL_CalculateHdmiPllCoeff(UINT32 RefDiv, UINT32 Frequency,
                                                 JORV_PLL_COEFF_s *pCoeff);

#endif
