// I2S run-time layer.
#include "JorvRTSL_I2S.h"

#include "JorvCSL_I2S.h"

void JorvRTSL_I2sEnableFdma(void)
{
    JorvCSL_I2sEnableFdma(pJorvI2S_Reg[0]);
}
