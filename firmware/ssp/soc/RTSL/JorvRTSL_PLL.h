// Clock tree record, PLL getters and setters.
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

#endif
