// Flash I/O run-time layer: page transfer setups in descriptor and plain
// mode, the bounce buffer, the captures of the controller's report words and
// the ECC decision, and the controller's bring-up steps.
//
// The flash DMA engine works behind the caches. Every buffer it reads is
// cleaned and every buffer it writes is flushed before the start, and every
// address handed to it is physical. Everything this layer hands to the engine
// (descriptors, their status words, the bounce buffer) starts on a 32-byte
// cache line and owns its lines, so that maintenance on it never reaches a
// neighbour's bytes.
#include "JorvRTSL_FIO.h"

#include <string.h>

#include "JorvCSL_DMA.h"
#include "JorvCSL_FIO.h"
#include "JorvCSL_RCT.h"
#include "JorvRTSL_Cache.h"
#include "JorvRTSL_DMA.h"
#include "JorvRTSL_MMU.h"
#include "JorvUtility.h"

#define FIO_CACHE_LINE 32

JORV_RTSL_FIO_CTRL_s g_JorvRTSL_FioCtrl;

static JORV_DMA_DESC_s g_MainDmaReq __attribute__((aligned(FIO_CACHE_LINE)));
static JORV_DMA_DESC_s g_SpareDmaReq __attribute__((aligned(FIO_CACHE_LINE)));
// Written by the engine, never read here: each on a line of its own.
static UINT32 g_MainDmaRpt __attribute__((aligned(FIO_CACHE_LINE)));
static UINT32 g_SpareDmaRpt __attribute__((aligned(FIO_CACHE_LINE)));

// Not cleared at start: nothing reads it before writing it.
static UINT8 g_FioBuf[JORV_FIO_BUF_SIZE] __attribute__((section(".bss.noinit"), aligned(512)));

// SoftReset1 bits of the flash, CF and flash I/O blocks.
static constexpr UINT32 kSoftResetFlashBlocks = 0xBu;
static constexpr UINT32 kResetDelayStart = 0x1FFFFu;

// An invalid argument is a programming error: the run stops here.
[[noreturn]] static void FioStopRun(void)
{
    for (;;) {
        asm volatile("" ::: "memory");
    }
}

static UINT32 FioPhys(const volatile void *pAddr)
{
    return JorvRTSL_MmuVirtToPhys((UINT32)pAddr);
}

// The two halves of a descriptor-mode transfer.
typedef struct {
    UINT8 *pMain;
    UINT32 MainLen;
    UINT8 *pSpare;
    UINT32 SpareLen;
    UINT8 *pSynth;      // the half taken from the bounce buffer, or null
    UINT32 SynthLen;
} FIO_DSM_HALVES_s;

static void FioChooseHalves(const JORV_FLASH_TX_s *pFlashTx, FIO_DSM_HALVES_s *pHalves)
{
    const JORV_NAND_DEV_LOGIC_INFO_s *pGeo = &pFlashTx->Arg.pNandDev->DevLogicInfo;
    const UINT32 MainLen = pFlashTx->Arg.MainLen;
    const UINT32 SpareLen = pFlashTx->Arg.SpareLen;

    pHalves->pMain = pFlashTx->Arg.pMain;
    pHalves->MainLen = MainLen;
    pHalves->pSpare = pFlashTx->Arg.pSpare;
    pHalves->SpareLen = SpareLen;
    pHalves->pSynth = NULL;
    pHalves->SynthLen = 0;

    if (MainLen != 0 && SpareLen != 0) {
        return;
    }
    if (MainLen != 0) {
        // Whole pages: the spare of every page the main data cover.
        pHalves->pSpare = &g_FioBuf[JORV_FIO_BUF_SPARE_OFFSET];
        pHalves->SpareLen = (MainLen / pGeo->MainSize) * pGeo->SpareSize;
        pHalves->pSynth = pHalves->pSpare;
        pHalves->SynthLen = pHalves->SpareLen;
        return;
    }
    if (SpareLen != 0) {
        pHalves->pMain = &g_FioBuf[0];
        pHalves->MainLen = (SpareLen / pGeo->SpareSize) * pGeo->MainSize;
        pHalves->pSynth = pHalves->pMain;
        pHalves->SynthLen = pHalves->MainLen;
        return;
    }
    // Nothing to move: stop before any cache, descriptor or register is touched.
    FioStopRun();
}

static void FioFillDesc(JORV_DMA_DESC_s *pDesc, UINT32 Program, UINT8 *pBuf, UINT32 Len,
                        UINT32 *pStatus, bool Main)
{
    const UINT32 Fifo = FioPhys((const void *)JorvCSL_FDmaGetFiFoBase());
    const UINT32 Buf = FioPhys(pBuf);

    pDesc->pSrcAddr = Program ? Buf : Fifo;
    pDesc->pDestAddr = Program ? Fifo : Buf;
    pDesc->pNextDesc = 0;
    pDesc->pStatus = FioPhys(pStatus);
    pDesc->DataSize = Len;

    pDesc->Ctrl.Data = 0;
    if (Main) {
        pDesc->Ctrl.Bits.StopOnError = 1;
        pDesc->Ctrl.Bits.IrqOnError = 1;
        pDesc->Ctrl.Bits.IrqOnDone = 1;
        pDesc->Ctrl.Bits.EndOfChain = 1;
        pDesc->Ctrl.Bits.BusBlockSize = JORV_DMA_BUS_BLOCK_512BYTE;
        pDesc->Ctrl.Bits.BusDataSize = Program ? JORV_DMA_BUS_DATA_8BYTE : JORV_DMA_BUS_DATA_4BYTE;
        pDesc->Ctrl.Bits.NoBusAddrInc = 1;
        pDesc->Ctrl.Bits.ReadMem = Program ? 1 : 0;
        pDesc->Ctrl.Bits.WriteMem = Program ? 0 : 1;
    }
    // The spare channel runs with the main one: its control word stays 0.
}

static void FioDmaSetupDsm(JORV_FLASH_TX_s *pFlashTx, UINT32 Program)
{
    FIO_DSM_HALVES_s Halves;

    FioChooseHalves(pFlashTx, &Halves);

    if (Program && Halves.pSynth != NULL) {
        memset(Halves.pSynth, 0xFF, Halves.SynthLen);
    }

    if (Program) {
        JorvRTSL_CacheCleanDataCacheRange(Halves.pMain, Halves.MainLen);
        JorvRTSL_CacheCleanDataCacheRange(Halves.pSpare, Halves.SpareLen);
    } else {
        // No dirty line may later land on what the engine writes.
        JorvRTSL_CacheFlushDataCacheRange(Halves.pMain, Halves.MainLen);
        JorvRTSL_CacheFlushDataCacheRange(Halves.pSpare, Halves.SpareLen);
    }

    FioFillDesc(&g_MainDmaReq, Program, Halves.pMain, Halves.MainLen, &g_MainDmaRpt, true);
    FioFillDesc(&g_SpareDmaReq, Program, Halves.pSpare, Halves.SpareLen, &g_SpareDmaRpt, false);
    JorvRTSL_CacheCleanDataCacheRange(&g_MainDmaReq, sizeof(g_MainDmaReq));
    JorvRTSL_CacheCleanDataCacheRange(&g_SpareDmaReq, sizeof(g_SpareDmaReq));

    // The flash DMA first; the flash I/O DMA start sets the page operation going.
    JorvCSL_FDmaDescReqDsm((JORV_DMA_DESC_s *)FioPhys(&g_MainDmaReq),
                           (JORV_DMA_DESC_s *)FioPhys(&g_SpareDmaReq));
    JorvCSL_FioDmaDsmSetup(Program, pFlashTx->Arg.Addr, Halves.MainLen, Halves.SpareLen);
}

void JorvRTSL_FioDmaSetupDev2MemDsm(JORV_FLASH_TX_s *pFlashTx)
{
    FioDmaSetupDsm(pFlashTx, 0);
}

void JorvRTSL_FioDmaSetupMem2DevDsm(JORV_FLASH_TX_s *pFlashTx)
{
    FioDmaSetupDsm(pFlashTx, 1);
}

// Plain mode moves one buffer: the main one if it has bytes, else the spare.
static void FioDmaSetupPlain(JORV_FLASH_TX_s *pFlashTx, UINT32 Program)
{
    UINT8 *pBuf = pFlashTx->Arg.pMain;
    UINT32 Len = pFlashTx->Arg.MainLen;

    if (Len == 0) {
        pBuf = pFlashTx->Arg.pSpare;
        Len = pFlashTx->Arg.SpareLen;
    }
    if (Len == 0) {
        FioStopRun();
    }

    if (Program) {
        JorvRTSL_CacheCleanDataCacheRange(pBuf, Len);
    } else {
        JorvRTSL_CacheFlushDataCacheRange(pBuf, Len);
    }
    JorvCSL_FioDmaSetup(Program, pFlashTx->Arg.Addr, Len);
}

void JorvRTSL_FioDmaSetupDev2Mem(JORV_FLASH_TX_s *pFlashTx)
{
    FioDmaSetupPlain(pFlashTx, 0);
}

void JorvRTSL_FioDmaSetupMem2Dev(JORV_FLASH_TX_s *pFlashTx)
{
    FioDmaSetupPlain(pFlashTx, 1);
}

void JorvRTSL_FioWaitCmdInt(void)
{
    g_JorvRTSL_FioCtrl.FlashTx.EccRpt = pJorvFIO_Reg->EccRpt.Data;
    pJorvFIO_Reg->EccRpt.Data = 0;
}

void JorvRTSL_FioWaitDmaInt(void)
{
    g_JorvRTSL_FioCtrl.FlashTx.FioDmaStatus = pJorvFIO_Reg->DmaStatus.Data;
    pJorvFIO_Reg->DmaStatus.Data = 0;
}

int JorvRTSL_FioDmaParseStatus(void)
{
    JORV_FIO_DMA_STATUS_REG_u Status;

    Status.Data = g_JorvRTSL_FioCtrl.FlashTx.FioDmaStatus;
    return JorvCSL_FioDmaParseStatus(&Status);
}

// The ECC report decoded: corrected errors are a success.
static inline int FioEccRptErParse(void)
{
    JORV_FIO_ECC_REPORT_REG_u Rpt;

    Rpt.Data = g_JorvRTSL_FioCtrl.FlashTx.EccRpt;
    const int Result = JorvCSL_FioParseEccRpt(&Rpt);
    return (Result == -2) ? -2 : 0;
}

// Blank-page test: a BCH engine fails an erased page, whose spare shares
// still carry 0xFF where a programmed page has parity. The transfer counts
// as erased as soon as one sector share has 0xFF at byte 6. In the 6-bit
// mode the shares are 16 bytes; in the 8-bit mode (a 128-byte spare) they
// are 32 bytes, and the same byte of each is tested.
static inline int FioBchSpareCmp(JORV_NAND_DEV_s *pDev, UINT8 *pSpare, UINT32 Pages)
{
    const UINT32 Sectors = Pages * pDev->DevLogicInfo.SectorsPerPage;
    const UINT32 Share = (pDev->pNandInfo->EccBits == 6) ? sizeof(NAND_SPARE_LAYOUT_LARGE_s)
                                                         : 2 * sizeof(NAND_SPARE_LAYOUT_LARGE_s);
    const UINT32 Probe = offsetof(NAND_SPARE_LAYOUT_LARGE_s, Rsv2);

    if (Sectors == 0) {
        return 0;
    }
    for (UINT32 Sector = 0; Sector < Sectors; Sector++) {
        if (pSpare[Sector * Share + Probe] == 0xFF) {
            return 0;
        }
    }
    return -2;
}

int JorvRTSL_FioParseEccRpt(JORV_NAND_DEV_s *pDev, UINT8 *pSpare, UINT32 Pages)
{
    if (FioEccRptErParse() == 0) {
        return 0;
    }
    return FioBchSpareCmp(pDev, pSpare, Pages);
}

void *JorvRTSL_FioGetBuf(void)
{
    return g_FioBuf;
}

// The bounce-buffer side is 8-byte aligned; the other side picks the block
// copy. The block copies take the word-aligned buffer first.
void JorvRTSL_FioMemcpyFromAlign(void *pDst, void *pSrc, UINT32 Len)
{
    const UINT32 Other = (UINT32)pDst;

    if (Len == 0) {
        return;
    }
    if ((Len % 32) != 0) {
        memcpy(pDst, pSrc, Len);
    } else if ((Other & 7) == 4) {
        JorvMemcpy_32to32((UINT32 *)pDst, (UINT32 *)pSrc, Len);
    } else if ((Other & 3) == 2) {
        JorvMemcpy_32to16((UINT32 *)pSrc, (UINT16 *)pDst, Len);
    } else {
        JorvMemcpy_32to8((UINT32 *)pSrc, (UINT8 *)pDst, Len);
    }
}

void JorvRTSL_FioMemcpyToAlign(void *pDst, void *pSrc, UINT32 Len)
{
    const UINT32 Other = (UINT32)pSrc;

    if (Len == 0) {
        return;
    }
    if ((Len % 32) != 0) {
        memcpy(pDst, pSrc, Len);
    } else if ((Other & 7) == 4) {
        JorvMemcpy_32to32((UINT32 *)pDst, (UINT32 *)pSrc, Len);
    } else if ((Other & 3) == 2) {
        JorvMemcpy_16to32((UINT32 *)pDst, (UINT16 *)pSrc, Len);
    } else {
        JorvMemcpy_8to32((UINT32 *)pDst, (UINT8 *)pSrc, Len);
    }
}

static void FioResetDelay(void)
{
    volatile UINT32 Count = kResetDelayStart;

    while (Count != 0) {
        Count = Count - 1;
    }
}

void JorvRTSL_FioResetAll(void)
{
    pJorvRCT_Reg->SoftReset1.Data = kSoftResetFlashBlocks;
    FioResetDelay();
    pJorvRCT_Reg->SoftReset1.Data = 0;
    FioResetDelay();
}

void JorvRTSL_FioExitRandomMode(void)
{
    JORV_FIO_CTRL_REG_u FioCtrl;

    FioCtrl.Data = pJorvFIO_Reg->FioCtrl.Data;
    FioCtrl.Bits.RandomReadMode = 0;
    pJorvFIO_Reg->FioCtrl.Data = FioCtrl.Data;
}
