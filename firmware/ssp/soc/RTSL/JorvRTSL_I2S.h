// I2S run-time layer: hands the flash DMA engine to the flash I/O controller.
#ifndef JORV_RTSL_I2S_H
#define JORV_RTSL_I2S_H

#include "JorvTypes.h"

// Clears the two flash-DMA selection bits of I2S block 0.
JORV_EXTERN_C void JorvRTSL_I2sEnableFdma(void);

#endif
