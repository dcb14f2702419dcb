// Flash I/O register layer: DMA control words and status decoding.
#include "JorvCSL_FIO.h"

// Size codes of the DmaCtrl fields (the same codes as the flash DMA's).
static constexpr UINT32 kBusXfr4Bytes = 2;
static constexpr UINT32 kBusXfr8Bytes = 3;
static constexpr UINT32 kBurst16Bytes = 1;
static constexpr UINT32 kBurst512Bytes = 6;
static constexpr UINT32 kTxByteCountMask = 0x3FFFFFu;

void JorvCSL_FioDmaDsmSetup(UINT32 ReadMem, UINT32 Addr, UINT32 MainLen, UINT32 SpareLen)
{
    JORV_FIO_DMA_CTRL_REG_u DmaCtrl;
    const UINT32 Total = (MainLen + SpareLen) & kTxByteCountMask;

    pJorvFIO_Reg->DmaAddr = Addr;

    DmaCtrl.Data = 0;
    DmaCtrl.Bits.TxByteCount = Total;
    // A program reads memory in 8-byte words, a read writes it in 4-byte ones.
    DmaCtrl.Bits.BusXfrSize = (ReadMem != 0) ? kBusXfr8Bytes : kBusXfr4Bytes;
    DmaCtrl.Bits.BurstBlockSize = (Total > 16) ? kBurst512Bytes : kBurst16Bytes;
    DmaCtrl.Bits.MemTarget = 0;
    DmaCtrl.Bits.ReadMem = (ReadMem != 0) ? 1 : 0;
    DmaCtrl.Bits.DmaEnable = 1;
    pJorvFIO_Reg->DmaCtrl.Data = DmaCtrl.Data;
}

void JorvCSL_FioDmaSetup(UINT32 ReadMem, UINT32 Addr, UINT32 Len)
{
    JORV_FIO_DMA_CTRL_REG_u DmaCtrl;

    pJorvFIO_Reg->DmaAddr = Addr;

    DmaCtrl.Data = 0;
    DmaCtrl.Bits.TxByteCount = Len & kTxByteCountMask;
    DmaCtrl.Bits.BusXfrSize = kBusXfr4Bytes;
    DmaCtrl.Bits.BurstBlockSize = (Len > 16) ? kBurst512Bytes : kBurst16Bytes;
    DmaCtrl.Bits.MemTarget = 0;
    DmaCtrl.Bits.ReadMem = (ReadMem != 0) ? 1 : 0;
    DmaCtrl.Bits.DmaEnable = 1;
    pJorvFIO_Reg->DmaCtrl.Data = DmaCtrl.Data;
}

int JorvCSL_FioDmaParseStatus(JORV_FIO_DMA_STATUS_REG_u *pFioDmaStatus)
{
    if (pFioDmaStatus->Bits.ReadError != 0) {
        return -1;
    }
    if (pFioDmaStatus->Bits.AddrError != 0) {
        return -2;
    }
    return 0;
}

int JorvCSL_FioParseEccRpt(JORV_FIO_ECC_REPORT_REG_u *pEccRpt)
{
    // A failed sector outweighs any corrected one.
    if (pEccRpt->Bits.EccFailed != 0) {
        return -2;
    }
    if (pEccRpt->Bits.EccCorrected != 0) {
        return -1;
    }
    return 0;
}
