// NAND run-time layer: host and device records, configuration from the
// build-time description, timing, the command operations and the partition
// extents.
#include "JorvRTSL_NAND.h"

#include <string.h>

#include "JorvBSP_PartitionSize.h"
#include "JorvCSL_NAND.h"
#include "JorvRTSL_FIO.h"
#include "JorvRTSL_PLL.h"

JORV_NAND_FW_PART_s JorvNAND_FwPartInfo;
JORV_NAND_NFTL_PART_s JorvNAND_NftlPartInfo;

// Dummy-write buffers: whole cache lines, like every buffer a transfer may use.
static UINT8 DummyWriteMainBuffer[2048] __attribute__((aligned(32)));
static UINT8 DummyWriteSpareBuffer[128] __attribute__((aligned(32)));

// Default control word before the chip size: interrupt enable, write
// protect, copy and read confirm, four-byte READ ID, three page-address and
// two column-address cycles.
static constexpr UINT32 kNandDefaultCtrl = 0x03E00300u;
static constexpr UINT16 kNandCap = 0xFFFCu;
static constexpr UINT16 kSectorSize = 512;
static constexpr UINT32 kSectorShift = 9;

// An invalid argument is a programming error: the run stops here.
[[noreturn]] static void NandStopRun(void)
{
    for (;;) {
        asm volatile("" ::: "memory");
    }
}

JORV_NAND_HOST_s *JorvRTSL_NandGetHost(void)
{
    return &g_JorvRTSL_FioCtrl.NandHost;
}

JORV_NAND_DEV_s *JorvRTSL_NandGetDev(void)
{
    return &g_JorvRTSL_FioCtrl.NandHost.Device;
}

// Integer division that gives 0 for a zero divisor: a description with no
// blocks per plane or zone is outside what this system handles, and gets
// counts of 0 rather than a fault.
static UINT16 NandDivide(UINT32 Value, UINT32 Divisor)
{
    return (Divisor == 0) ? 0 : (UINT16)(Value / Divisor);
}

// Controller clock cycles of a time in ns, rounded up, low 8 bits.
static UINT32 NandCyclesUp(UINT32 Ns, UINT32 Mhz)
{
    return ((Ns * Mhz + 999) / 1000) & 0xFFu;
}

// The same, rounded down.
static UINT32 NandCyclesDown(UINT32 Ns, UINT32 Mhz)
{
    return ((Ns * Mhz) / 1000) & 0xFFu;
}

static void NandConfigTiming(JORV_NAND_DEV_s *pDev, JORV_NAND_DEV_INFO_s *pNandDB)
{
    JORV_NAND_TIMING_CTRL_s Tim;

    if (pNandDB == NULL) {
        NandStopRun();
    }

    // The core PLL runs at twice the controller clock.
    const UINT32 Mhz = (JorvClkDomainCtrl.PllOutClkFreq[JORV_PLL_CORE] / 2) / 1000000;

    Tim.Timing0.Data = 0;
    Tim.Timing0.Bits.TCls = NandCyclesUp(pNandDB->tCLS, Mhz);
    Tim.Timing0.Bits.TAls = NandCyclesUp(pNandDB->tALS, Mhz);
    Tim.Timing0.Bits.TCS = NandCyclesUp(pNandDB->tCS, Mhz);
    Tim.Timing0.Bits.TDS = NandCyclesUp(pNandDB->tDS, Mhz);

    Tim.Timing1.Data = 0;
    Tim.Timing1.Bits.TClh = NandCyclesUp(pNandDB->tCLH, Mhz);
    Tim.Timing1.Bits.TAlh = NandCyclesUp(pNandDB->tALH, Mhz);
    Tim.Timing1.Bits.TCH = NandCyclesUp(pNandDB->tCH, Mhz);
    Tim.Timing1.Bits.TDH = NandCyclesUp(pNandDB->tDH, Mhz);

    Tim.Timing2.Data = 0;
    Tim.Timing2.Bits.TWP = NandCyclesUp(pNandDB->tWP, Mhz);
    Tim.Timing2.Bits.TWH = NandCyclesUp(pNandDB->tWH, Mhz);
    Tim.Timing2.Bits.TWB = NandCyclesUp(pNandDB->tWB, Mhz);
    Tim.Timing2.Bits.TRR = NandCyclesUp(pNandDB->tRR, Mhz);

    Tim.Timing3.Data = 0;
    Tim.Timing3.Bits.TRP = NandCyclesUp(pNandDB->tRP, Mhz);
    Tim.Timing3.Bits.TReh = NandCyclesUp(pNandDB->tREH, Mhz);
    Tim.Timing3.Bits.TRB = NandCyclesUp(pNandDB->tRB, Mhz);
    Tim.Timing3.Bits.TCeh = NandCyclesUp(pNandDB->tCEH, Mhz);

    // The read delay is one whole read cycle.
    Tim.Timing4.Data = 0;
    Tim.Timing4.Bits.TRDelay =
        (NandCyclesUp(pNandDB->tRP, Mhz) + NandCyclesUp(pNandDB->tREH, Mhz)) & 0xFFu;
    Tim.Timing4.Bits.TClr = NandCyclesUp(pNandDB->tCLR, Mhz);
    Tim.Timing4.Bits.TWhr = NandCyclesUp(pNandDB->tWHR, Mhz);
    Tim.Timing4.Bits.TIR = NandCyclesUp(pNandDB->tIR, Mhz);

    Tim.Timing5.Data = 0;
    Tim.Timing5.Bits.TWW = NandCyclesUp(pNandDB->tWW, Mhz);
    Tim.Timing5.Bits.TRhz = NandCyclesDown(pNandDB->tRHZ, Mhz);
    Tim.Timing5.Bits.TAR = NandCyclesUp(pNandDB->tAR, Mhz);

    pDev->Timing.Tim0 = Tim.Timing0.Data;
    pDev->Timing.Tim1 = Tim.Timing1.Data;
    pDev->Timing.Tim2 = Tim.Timing2.Data;
    pDev->Timing.Tim3 = Tim.Timing3.Data;
    pDev->Timing.Tim4 = Tim.Timing4.Data;
    pDev->Timing.Tim5 = Tim.Timing5.Data;
    JorvRTSL_NandSetTiming(pDev);
}

void JorvRTSL_NandDBDevConfig(JORV_NAND_DEV_s *pDev, JORV_NAND_DEV_INFO_s *pNandDB)
{
    JORV_NAND_DEV_LOGIC_INFO_s *pGeo = &pDev->DevLogicInfo;
    JORV_NAND_CTRL_REG_u Ctrl;

    if (pDev->Present == 0) {
        NandStopRun();
    }

    pDev->pNandInfo = pNandDB;
    // A bounded copy: a shorter name is padded with zero bytes to the end of
    // the field (a name of 128 bytes or more fills it unterminated).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
    strncpy(pDev->Name, pNandDB->pDevName, sizeof(pDev->Name));
#pragma GCC diagnostic pop

    Ctrl.Data = kNandDefaultCtrl;
    Ctrl.Bits.FlashChipSize = pNandDB->ChipSize & 7;
    pDev->Ctrl = Ctrl.Data;

    const INT32 MainSize = (INT32)pNandDB->PageSize - (INT32)pNandDB->SpareSize;
    pGeo->SectorsPerPage = (UINT16)((UINT32)MainSize >> kSectorShift);
    pGeo->SectorSize = kSectorSize;
    pGeo->SectorsPerBlock = (UINT16)(pGeo->SectorsPerPage * pNandDB->PagesPerBlock);
    pGeo->Cap = kNandCap;

    // Every strength below 6 runs the 6-bit engine; later readers see 6.
    if (pNandDB->EccBits >= 1 && pNandDB->EccBits <= 5) {
        pNandDB->EccBits = 6;
    }

    if (MainSize != 2048) {
        NandStopRun();
    }

    if (pNandDB->EccBits == 8) {
        // The 8-bit engine needs 32 spare bytes per sector.
        if (pNandDB->SpareSize != 128) {
            NandStopRun();
        }
        JorvCSL_NandEnableBch(8, 128);
    } else if (pNandDB->EccBits > 1) {
        JorvCSL_NandEnableBch(pNandDB->EccBits, pNandDB->SpareSize);
    }

    pGeo->MainSize = (UINT16)MainSize;
    pGeo->Intlve = 1;
    pGeo->SpareSize = pNandDB->SpareSize;
    pGeo->PageSize = pNandDB->PageSize;
    pGeo->PagesPerBlock = pNandDB->PagesPerBlock;
    pGeo->BlocksPerPlane = pNandDB->BlocksPerPlane;
    pGeo->TotalBlocks = (UINT16)(pNandDB->TotalPlanes * pNandDB->BlocksPerPlane);
    pGeo->TotalPlanes = NandDivide(pGeo->TotalBlocks, pGeo->BlocksPerPlane);
    pGeo->TotalZones = NandDivide(pGeo->TotalBlocks, pNandDB->BlocksPerZone);
    pGeo->PlaneMap = 1;

    NandConfigTiming(pDev, pNandDB);
}

int JorvRTSL_NandSetDevInfo(JORV_NAND_DEV_s *pDev, JORV_NAND_DEV_INFO_s *pNandDevInfo)
{
    pDev->Present = 1;
    JorvRTSL_NandDBDevConfig(pDev, pNandDevInfo);
    return 0;
}

int JorvRTSL_NandInit(JORV_NAND_HOST_s *pHost, JORV_NAND_DEV_s *pDev)
{
    const JORV_NAND_DEV_LOGIC_INFO_s *pGeo = &pDev->DevLogicInfo;

    pDev->Format[1] = -1;
    pDev->Format[0] = -1;

    pHost->pDWriteMain = DummyWriteMainBuffer;
    pHost->pDWriteSpare = DummyWriteSpareBuffer;
    memset(DummyWriteMainBuffer, 0xFF, sizeof(DummyWriteMainBuffer));
    memset(DummyWriteSpareBuffer, 0xFF, sizeof(DummyWriteSpareBuffer));

    if (pDev->pNandInfo->EccBits > 1) {
        // Page 16 of the second-to-last block.
        const UINT32 Page = ((UINT32)pGeo->TotalBlocks - 2) * pGeo->PagesPerBlock + 16;
        pDev->DsmDWAddr64 = (UINT64)pGeo->MainSize * Page;
    }
    return 0;
}

void JorvRTSL_NandSetTiming(JORV_NAND_DEV_s *pDev)
{
    if (pDev == NULL) {
        NandStopRun();
    }
    JorvCSL_NandSetTiming(pDev->Timing.Tim0, pDev->Timing.Tim1, pDev->Timing.Tim2,
                          pDev->Timing.Tim3, pDev->Timing.Tim4, pDev->Timing.Tim5);
}

void JorvRTSL_NandWaitInt(void)
{
    JorvCSL_NandWaitInt();
}

void JorvRTSL_NandReset(void)
{
    JorvCSL_NandReset();
}

UINT32 JorvRTSL_NandReadStatusResult(void)
{
    return JorvCSL_NandReadStatusResult();
}

void JorvRTSL_NandReadIDCmd(JORV_NAND_DEV_s *pDev)
{
    if (pDev->pNandInfo != NULL && pDev->pNandInfo->IdCycles == 5) {
        JorvCSL_NandReadID5Cmd();
    } else {
        JorvCSL_NandReadID4Cmd();
    }
}

void JorvRTSL_NandReadIDResult(JORV_NAND_DEV_s *pDev)
{
    // The fifth ID byte is not kept.
    pDev->ID = JorvCSL_NandReadID4Result();
}

void JorvRTSL_NandErase(JORV_NAND_DEV_s *pDev, UINT32 AddrHi, UINT32 Addr)
{
    if (pDev == NULL) {
        NandStopRun();
    }
    JorvCSL_NandErase(pDev->Ctrl, AddrHi, Addr);
}

// Records the transfer, sets the ECC engine for the area and hands the
// record to the transfer setup, whose last write starts the page operation.
static void NandTransfer(JORV_NAND_HOST_s *pHost, UINT32 Cmd, UINT32 AddrHi, UINT32 Addr,
                         UINT8 *pMain, UINT8 *pSpare, UINT32 MainLen, UINT32 SpareLen,
                         UINT32 Area)
{
    JORV_FLASH_TX_s *pFlashTx = &g_JorvRTSL_FioCtrl.FlashTx;

    if (pHost == NULL) {
        NandStopRun();
    }

    const UINT32 DefaultNandCtrl = pHost->Device.Ctrl;

    pFlashTx->FlashType = 0;
    pFlashTx->Arg.pNandHost = pHost;
    pFlashTx->Arg.pNandDev = &pHost->Device;
    pFlashTx->Arg.AddrHi = AddrHi;
    pFlashTx->Arg.Addr = Addr;
    pFlashTx->Arg.pMain = pMain;
    pFlashTx->Arg.pSpare = pSpare;
    pFlashTx->Arg.MainLen = MainLen;
    pFlashTx->Arg.SpareLen = SpareLen;
    pFlashTx->Cmd = Cmd;

    if (Area > NAND_AREA_MAIN_SPARE_ECC) {
        NandStopRun();
    }
    pFlashTx->Arg.Area = Area;

    const JORV_NAND_DEV_INFO_s *pInfo = pHost->Device.pNandInfo;
    const bool Program = (Cmd == JORV_FLASH_CMD_PROGRAM);

    if (pInfo->EccBits == 1) {
        if (Program) {
            JorvCSL_NandProgramNormal(DefaultNandCtrl, AddrHi, Addr, Area);
            JorvRTSL_FioDmaSetupMem2Dev(pFlashTx);
        } else {
            JorvCSL_NandReadNormal(DefaultNandCtrl, AddrHi, Addr, Area);
            JorvRTSL_FioDmaSetupDev2Mem(pFlashTx);
        }
        return;
    }

    if (Area == NAND_AREA_MAIN || Area == NAND_AREA_SPARE) {
        JorvCSL_NandDisableBch();
    } else {
        JorvCSL_NandEnableBch(pInfo->EccBits, pInfo->SpareSize);
    }

    if (Program) {
        JorvCSL_NandProgramDsm(DefaultNandCtrl, AddrHi, Addr);
        JorvRTSL_FioDmaSetupMem2DevDsm(pFlashTx);
    } else {
        JorvCSL_NandReadDsm(DefaultNandCtrl, AddrHi, Addr);
        JorvRTSL_FioDmaSetupDev2MemDsm(pFlashTx);
    }
}

void JorvRTSL_NandRead(JORV_NAND_HOST_s *pHost, UINT32 AddrHi, UINT32 Addr, UINT8 *pMain,
                       UINT8 *pSpare, UINT32 MainLen, UINT32 SpareLen, UINT32 Area)
{
    NandTransfer(pHost, JORV_FLASH_CMD_READ, AddrHi, Addr, pMain, pSpare, MainLen, SpareLen, Area);
}

void JorvRTSL_NandProgram(JORV_NAND_HOST_s *pHost, UINT32 AddrHi, UINT32 Addr, UINT8 *pMain,
                          UINT8 *pSpare, UINT32 MainLen, UINT32 SpareLen, UINT32 Area)
{
    NandTransfer(pHost, JORV_FLASH_CMD_PROGRAM, AddrHi, Addr, pMain, pSpare, MainLen, SpareLen,
                 Area);
}

void JorvRTSL_NandCalFWPartInfo(JORV_NAND_DEV_s *pDev)
{
    const JORV_NAND_DEV_INFO_s *pInfo = pDev->pNandInfo;
    // Bytes of main area per block.
    const INT32 BlockSize = ((INT32)pInfo->PageSize - (INT32)pInfo->SpareSize) * pInfo->PagesPerBlock;
    UINT32 Start = 0;

    for (int Id = 0; Id < JORV_NUM_PARTITION; Id++) {
        const INT32 Size = JorvFW_PartitionSize[Id];
        INT32 Blocks = 0;

        // A zero block size or a negative size gives no blocks.
        if (BlockSize > 0 && Size > 0) {
            Blocks = Size / BlockSize;
            if ((Size % BlockSize) != 0) {
                Blocks += 1;
            }
        }

        UINT32 *pStart;
        UINT32 *pNum;
        if (Id < JORV_NUM_FW_PARTITION) {
            pStart = &JorvNAND_FwPartInfo.StartBlk[Id];
            pNum = &JorvNAND_FwPartInfo.NumBlks[Id];
        } else {
            pStart = &JorvNAND_NftlPartInfo.StartBlk[Id - JORV_NUM_FW_PARTITION];
            pNum = &JorvNAND_NftlPartInfo.NumBlks[Id - JORV_NUM_FW_PARTITION];
        }
        *pNum = (UINT32)Blocks;
        *pStart = (Blocks == 0) ? 0 : Start;
        Start += (UINT32)Blocks;
    }
}

void JorvRTSL_NandGetRsvBlks(int NumBlk, int ZoneT, int RsvPerZone, int MinRsv, int *pZones,
                             int *pRsvPerZone)
{
    int Zones = 1;
    int Rsv = MinRsv;

    // Without a zone size there is one zone with the minimum reserve.
    if (ZoneT > 0) {
        // The fewest zones of ZoneT blocks that hold NumBlk.
        int Covered = ZoneT;
        while (Covered < NumBlk) {
            Covered += ZoneT;
            Zones++;
        }

        const int PerZone = NumBlk / Zones;
        Rsv = (RsvPerZone * PerZone) / ZoneT;
        if (((RsvPerZone * PerZone) % ZoneT) != 0) {
            Rsv += 1;
        }
        if (Rsv < MinRsv) {
            Rsv = MinRsv;
        }
    }

    *pZones = Zones;
    *pRsvPerZone = Rsv;
}
