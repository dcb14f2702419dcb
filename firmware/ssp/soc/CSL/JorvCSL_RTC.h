// RTC block layer: the Cortex clock in cycles per millisecond, kept for its
// delays.
#ifndef JORV_CSL_RTC_H
#define JORV_CSL_RTC_H

#include "JorvTypes.h"

// Stores Frequency / 1000 (Hz to cycles per millisecond).
JORV_EXTERN_C void JorvCSL_RtcSetDelayTime(UINT32 Frequency);

#endif
