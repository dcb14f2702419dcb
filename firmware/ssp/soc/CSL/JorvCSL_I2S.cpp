// I2S register layer: the flash-DMA selection bits.
#include "JorvCSL_I2S.h"

void JorvCSL_I2sEnableFdma(JORV_I2S_REG_s *pI2sReg)
{
    JORV_I2S_24BITMUX_MODE_REG_u Mode;

    Mode.Data = pI2sReg->BitmuxMode24.Data;
    Mode.Bits.FdmaBurst = 0;
    pI2sReg->BitmuxMode24.Data = Mode.Data;

    // Read again after the first write, so that this second write carries the cleared FdmaBurst
    // along with the cleared DmaBootSel.
    Mode.Data = pI2sReg->BitmuxMode24.Data;
    Mode.Bits.DmaBootSel = 0;
    pI2sReg->BitmuxMode24.Data = Mode.Data;
}
