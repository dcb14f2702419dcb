// Flash DMA run-time layer.
#include "JorvRTSL_DMA.h"

JORV_RTSL_DMA_CTRL_s JorvRTSL_DmaCtrl;

// AddrError (23), BusError (25) and MemError (26) of either channel.
static constexpr UINT32 kFdmaErrorMask = 0x06800000u;

void JorvRTSL_FDmaWaitInt(void)
{
    JORV_DMA_IRQ_STATUS_REG_u Irq;
    JORV_DMA_CHAN_s *pChan = &JorvRTSL_DmaCtrl.DmaChan[JORV_DMA_CHANNEL_FDMA];

    do {
        Irq.Data = _pJorvFDMA_Reg->IrqStatus.Data;
    } while (Irq.Bits.Channel0 == 0);

    // Each status is read before it is cleared, so the snapshot keeps the
    // error bits as the engine left them.
    pChan->Status = _pJorvFDMA_Reg->Main.Status.Data;
    _pJorvFDMA_Reg->Main.Status.Data = 0;
    pChan->SpareStatus = _pJorvFDMA_Reg->Spare.Status.Data;
    _pJorvFDMA_Reg->Spare.Status.Data = 0;
}

int JorvRTSL_FDmaParseStatus(void)
{
    const JORV_DMA_CHAN_s *pChan = &JorvRTSL_DmaCtrl.DmaChan[JORV_DMA_CHANNEL_FDMA];

    if ((pChan->Status & kFdmaErrorMask) != 0 || (pChan->SpareStatus & kFdmaErrorMask) != 0) {
        return -1;
    }
    return 0;
}
