// Flash DMA register layer.
#include "JorvCSL_DMA.h"

UINT32 JorvCSL_FDmaGetFiFoBase(void)
{
    return JORV_FDMA_FIFO_BASE;
}

void JorvCSL_FDmaDescReqDsm(JORV_DMA_DESC_s *pMainDmaReq, JORV_DMA_DESC_s *pSpareDmaReq)
{
    JORV_DMA_CTRL_REG_u Ctrl;

    _pJorvFDMA_Reg->Main.Status.Data = 0;
    _pJorvFDMA_Reg->Spare.Status.Data = 0;
    _pJorvFDMA_Reg->MainDesc = (UINT32)pMainDmaReq;
    _pJorvFDMA_Reg->SpareDesc = (UINT32)pSpareDmaReq;

    // Arms the engine; the flash I/O DMA start that follows sets it going.
    Ctrl.Data = 0;
    Ctrl.Bits.DescMode = 1;
    Ctrl.Bits.Enable = 1;
    _pJorvFDMA_Reg->Main.Ctrl.Data = Ctrl.Data;
}
