// Vectored interrupt controllers: handler table and line enable.
#ifndef JORV_RTSL_VIC_H
#define JORV_RTSL_VIC_H

#include "JorvCSL_VIC.h"

// Indexed by interrupt line; a null entry means the line is still free to hook.
JORV_EXTERN_C JORV_VIC_ISR_f JorvVIC_IsrTable[JORV_NUM_VIC_INTERRUPT];

JORV_EXTERN_C int JorvRTSL_VicIsrHook(JORV_VIC_INT_ID_e IntID, UINT32 Priority,
                                      JORV_VIC_INT_CONFIG_e IntConfig, JORV_VIC_ISR_f IsrEntry);
JORV_EXTERN_C int JorvRTSL_VicIntEnable(JORV_VIC_INT_ID_e IntID);

#endif
