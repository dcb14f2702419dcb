// Bad block table.
//
// Until bring-up establishes the table, a query reads the bad-block bytes of
// a block's first four spare areas and an update changes only the RAM table.
// Establishing it loads the RAM table from a copy on flash or creates it by
// scanning every block, and writes the copies that are missing. From then on
// a query is a RAM lookup and every update rewrites both copies.
//
// A copy is page 0 of a block near the device end: the inverted RAM table in
// the main area (0xFF behind it) and the copy's pattern in spare bytes 1-4,
// written in one program with ECC.
#include <string.h>

#include "JorvNonOS_NAND.h"
#include "JorvNonOS_NandBBT.h"
#include "JorvNonOS_UART.h"
#include "JorvRTSL_NAND.h"

#define NAND_BBT_PAGE_BUF_SIZE  2048
#define NAND_BBT_SPARE_BUF_SIZE 128

// RAM codes of the block states.
#define NAND_BBT_CODE_GOOD        0x0
#define NAND_BBT_CODE_LATE_BAD    0x1
#define NAND_BBT_CODE_INITIAL_BAD 0x3

UINT8 g_Bbt[NAND_BBT_SIZE];
int BBT_EXIST = -1;

static UINT8 g_MainBbtPattern[4] = {'B', 'b', 't', '2'};
static UINT8 g_MirrBbtPattern[4] = {'3', 't', 'b', 'B'};

JORV_NAND_BBT_DESC_s g_MainBbtDesc = {NAND_BBT_NOT_LOCATED, 1, 4, 64, g_MainBbtPattern};
JORV_NAND_BBT_DESC_s g_MirrBbtDesc = {NAND_BBT_NOT_LOCATED, 1, 4, 64, g_MirrBbtPattern};

// The flash DMA moves these directly: whole cache lines, so that invalidating
// them after a read never drops a neighbour's bytes.
static UINT8 PageBuf[NAND_BBT_PAGE_BUF_SIZE] __attribute__((aligned(32)));
static UINT8 SpareBuf[NAND_BBT_SPARE_BUF_SIZE] __attribute__((aligned(32)));
static UINT8 CheckBuf[NAND_BBT_PAGE_BUF_SIZE] __attribute__((aligned(32)));

// Set while a copy write runs. An update that reaches this module from the
// block services the copy write calls (an erase setting a block good, the
// marking of a failed block) then changes the RAM table only: the copy write
// in progress must not have its buffers refilled and its page programmed
// twice. Every copy write builds its image from the RAM table, so the change
// is on flash with the next copy written.
static int NandBbtWriteBusy;

extern "C" {
static int NandBbtCheckBlock(UINT32 Block);
static int NandBbtWrite(JORV_NAND_BBT_DESC_s *pMainDesc, JORV_NAND_BBT_DESC_s *pMirrDesc);
static int NandBbtSearch(JORV_NAND_BBT_DESC_s *pMainDesc);
static int NandBbtCheckCreate(JORV_NAND_BBT_DESC_s *pMainDesc, JORV_NAND_BBT_DESC_s *pMirrDesc);
}

static inline JORV_NAND_DEV_s *NandBbtDev(void)
{
    return &JorvRTSL_NandGetHost()->Device;
}

static inline UINT32 NandBbtGetCode(UINT32 Block)
{
    return (g_Bbt[Block >> 2] >> ((Block & 3) * 2)) & 0x3;
}

static inline void NandBbtSetCode(UINT32 Block, UINT32 Code)
{
    UINT32 Shift = (Block & 3) * 2;
    g_Bbt[Block >> 2] = (UINT8)((g_Bbt[Block >> 2] & ~(0x3u << Shift)) | (Code << Shift));
}

// Classification from the spare marks: factory marks lie in page 0 or 1, the
// marks this system writes in page 2 or 3; the first marked page decides.
static int __attribute__((noinline)) NandBbtCheckBlock(UINT32 Block)
{
    JORV_NAND_DEV_s *pDev = NandBbtDev();
    UINT32 SpareSize = pDev->DevLogicInfo.SpareSize;

    if (JorvNonOS_NandRead(Block, 0, 4, NULL, CheckBuf, NAND_AREA_SPARE) < 0) {
        JorvNonOS_UartPrintf("JorvNand_Read failed, treat this block as bad block!");
        return NAND_BLOCK_INITIAL_BAD;
    }

    int MarkOffset = JorvNonOS_NandBadBlockMarkOffset(SpareSize);
    if (MarkOffset < 0) {
        JorvNonOS_UartPrintf("Unknown spare size, treat this block as bad block");
        return NAND_BLOCK_INITIAL_BAD;
    }

    for (UINT32 Page = 0; Page < 4; Page++) {
        if (CheckBuf[Page * SpareSize + (UINT32)MarkOffset] != 0xFF)
            return (Page < 2) ? NAND_BLOCK_INITIAL_BAD : NAND_BLOCK_LATE_BAD;
    }
    return NAND_BLOCK_GOOD;
}

int JorvNonOS_NandBbtIsBadBlock(UINT32 Block)
{
    if (BBT_EXIST < 0)
        return NandBbtCheckBlock(Block);

    switch (NandBbtGetCode(Block)) {
    case NAND_BBT_CODE_GOOD:
        return NAND_BLOCK_GOOD;
    case NAND_BBT_CODE_INITIAL_BAD:
        return NAND_BLOCK_INITIAL_BAD;
    default:
        return NAND_BLOCK_LATE_BAD;
    }
}

static inline int NandBbtCheckPattern(UINT8 *pStr, JORV_NAND_BBT_DESC_s *pMainDesc)
{
    if (pMainDesc->PatternLen == 0)
        return 1;
    return memcmp(pStr + pMainDesc->PatternOffset, pMainDesc->pPattern, pMainDesc->PatternLen) == 0;
}

// Writes the copy of pMainDesc, never into the block of pMirrDesc. A copy
// without a block takes the highest block within its window that is not
// factory bad, and keeps it even when the write fails there: the other copy
// then keeps off that block, and the next write of this copy comes back to
// it, as its choice would. A failed write prints what failed.
static int __attribute__((noinline)) NandBbtWrite(JORV_NAND_BBT_DESC_s *pMainDesc,
                                                  JORV_NAND_BBT_DESC_s *pMirrDesc)
{
    JORV_NAND_DEV_s *pDev = NandBbtDev();
    UINT32 TotalBlocks = pDev->DevLogicInfo.TotalBlocks;
    UINT32 MainSize = pDev->DevLogicInfo.MainSize;
    UINT32 SpareSize = pDev->DevLogicInfo.SpareSize;
    UINT32 Block = pMainDesc->Block;
    int RetVal;

    if (Block == NAND_BBT_NOT_LOCATED) {
        int Candidate = (int)TotalBlocks - 1;
        for (UINT32 Looked = 0; Looked < pMainDesc->MaxSearchBlks && Candidate >= 0;
             Looked++, Candidate--) {
            if (JorvNonOS_NandBbtIsBadBlock((UINT32)Candidate) == NAND_BLOCK_INITIAL_BAD)
                continue;
            if (pMirrDesc != NULL && pMirrDesc->Block == (UINT32)Candidate)
                continue;
            Block = (UINT32)Candidate;
            break;
        }
        if (Block == NAND_BBT_NOT_LOCATED) {
            JorvNonOS_UartPrintf("No space left to write bad block table.");
            return -1;
        }
        pMainDesc->Block = Block;
    }

    // The page image, built before the erase.
    memset(PageBuf, 0xFF, MainSize);
    memset(SpareBuf, 0xFF, SpareSize);
    for (UINT32 FirstBlock = 0; FirstBlock < TotalBlocks; FirstBlock += 4)
        PageBuf[FirstBlock / 4] = (UINT8)~g_Bbt[FirstBlock / 4];
    memcpy(SpareBuf + pMainDesc->PatternOffset, pMainDesc->pPattern, pMainDesc->PatternLen);

    RetVal = JorvNonOS_NandErase(Block);
    if (RetVal < 0) {
        JorvNonOS_UartPrintf("Erase failed. <block %d>.", Block);
        return RetVal;
    }

    RetVal = JorvNonOS_NandProgram(Block, 0, 1, PageBuf, SpareBuf, NAND_AREA_MAIN_SPARE_ECC);
    if (RetVal < 0) {
        JorvNonOS_UartPrintf("Program failed. <block %d, page 0>.", Block);
        return RetVal;
    }

    RetVal = JorvNonOS_NandRead(Block, 0, 1, CheckBuf, NULL, NAND_AREA_MAIN_ECC);
    if (RetVal < 0) {
        JorvNonOS_UartPrintf("Read failed. <block %d, page 0>.", Block);
        return RetVal;
    }
    if (memcmp(PageBuf, CheckBuf, MainSize) != 0) {
        JorvNonOS_UartPrintf("Check failed. <block %d, page 0>.", Block);
        return -1;
    }

    RetVal = JorvNonOS_NandRead(Block, 0, 1, NULL, CheckBuf, NAND_AREA_SPARE_ECC);
    if (RetVal < 0) {
        JorvNonOS_UartPrintf("Read failed. <block %d, page 0>.", Block);
        return RetVal;
    }
    if (!NandBbtCheckPattern(CheckBuf, pMainDesc)) {
        JorvNonOS_UartPrintf("Check spare failed. <block %d, page 0>.", Block);
        return -1;
    }
    return 0;
}

// Writes the main copy, then the mirror copy, each whatever became of the
// other: one worn block costs at most the copy it holds. 0, or the code of
// the first write that failed.
static int NandBbtWriteBoth(JORV_NAND_BBT_DESC_s *pMainDesc, JORV_NAND_BBT_DESC_s *pMirrDesc)
{
    int RetVal = NandBbtWrite(pMainDesc, pMirrDesc);
    int MirrRetVal = NandBbtWrite(pMirrDesc, pMainDesc);
    return (RetVal < 0) ? RetVal : MirrRetVal;
}

int JorvNonOS_NandBbtUpdate(UINT32 BadBlock, UINT32 GoodBlock, UINT32 Type)
{
    // Block number 0 in BadBlock means "no bad block", except when nothing
    // else is named and a bad state is given: that is block 0 being marked.
    if (BadBlock != 0 || (GoodBlock == 0 && Type != 0)) {
        UINT32 Code = (Type & 0x2) ? NAND_BBT_CODE_LATE_BAD : NAND_BBT_CODE_INITIAL_BAD;
        NandBbtSetCode(BadBlock, NandBbtGetCode(BadBlock) | Code);
    } else {
        NandBbtSetCode(GoodBlock, NAND_BBT_CODE_GOOD);
    }

    if (BBT_EXIST <= 0 || NandBbtWriteBusy)
        return 0;

    NandBbtWriteBusy = 1;
    int RetVal = NandBbtWriteBoth(&g_MainBbtDesc, &g_MirrBbtDesc);
    NandBbtWriteBusy = 0;
    return RetVal;
}

// Locates a copy within the window below the highest block that reads good;
// the highest matching block wins.
static int __attribute__((noinline)) NandBbtSearch(JORV_NAND_BBT_DESC_s *pMainDesc)
{
    JORV_NAND_DEV_s *pDev = NandBbtDev();
    UINT32 TotalBlocks = pDev->DevLogicInfo.TotalBlocks;
    UINT32 StartBlk = (TotalBlocks > 1) ? TotalBlocks - 1 : 0;

    while (StartBlk > 0 && JorvNonOS_NandBbtIsBadBlock(StartBlk) != NAND_BLOCK_GOOD)
        StartBlk--;

    pMainDesc->Block = NAND_BBT_NOT_LOCATED;
    if (pMainDesc->MaxSearchBlks == 0)
        return -1;

    int Block = (int)StartBlk;
    for (UINT32 Looked = 0; Looked < pMainDesc->MaxSearchBlks && Block >= 0; Looked++, Block--) {
        if (JorvNonOS_NandRead((UINT32)Block, 0, 1, NULL, SpareBuf, NAND_AREA_SPARE) < 0) {
            JorvNonOS_UartPrintf("Read spare failed <block %d, page 0>, try next block.", Block);
            continue;
        }
        if (NandBbtCheckPattern(SpareBuf, pMainDesc)) {
            pMainDesc->Block = (UINT32)Block;
            return 0;
        }
    }
    return -1;
}

// Loads the RAM table from a copy: exactly the bytes the writer stores, one
// per four blocks rounded up.
static inline int NandBbtRead(JORV_NAND_BBT_DESC_s *pMainDesc, UINT8 *pBBT)
{
    JORV_NAND_DEV_s *pDev = NandBbtDev();
    UINT32 TableBytes = ((UINT32)pDev->DevLogicInfo.TotalBlocks + 3) / 4;

    int RetVal = JorvNonOS_NandRead(pMainDesc->Block, 0, 1, PageBuf, NULL, NAND_AREA_MAIN_ECC);
    if (RetVal < 0) {
        JorvNonOS_UartPrintf("Read failed. <block %d, page 0>.", pMainDesc->Block);
        return RetVal;
    }
    for (UINT32 Byte = 0; Byte < TableBytes; Byte++)
        pBBT[Byte] = (UINT8)~PageBuf[Byte];
    return 0;
}

static inline void NandBbtCreate(void)
{
    JORV_NAND_DEV_s *pDev = NandBbtDev();
    UINT32 TotalBlocks = pDev->DevLogicInfo.TotalBlocks;
    UINT32 BadBlocks = 0;

    JorvNonOS_UartPrintf("\r\nScanning device to create bad blocks table.");
    memset(g_Bbt, 0, sizeof(g_Bbt));

    for (UINT32 Block = 0; Block < TotalBlocks; Block++) {
        int State = NandBbtCheckBlock(Block);
        if (State == NAND_BLOCK_INITIAL_BAD) {
            JorvNonOS_UartPrintf("\r\nInitial bad block found at %d.", Block);
            NandBbtSetCode(Block, NAND_BBT_CODE_INITIAL_BAD);
            BadBlocks++;
        } else if (State == NAND_BLOCK_LATE_BAD) {
            JorvNonOS_UartPrintf("\r\nLate developed bad block found at %d.", Block);
            NandBbtSetCode(Block, NAND_BBT_CODE_LATE_BAD);
            BadBlocks++;
        }
    }

    if (BadBlocks == 0)
        JorvNonOS_UartPrintf("\r\nNo bad block found.");
}

// Loads the RAM table from the main copy, else from the mirror, else creates
// it, and writes the copies that the searches did not find.
static int __attribute__((noinline)) NandBbtCheckCreate(JORV_NAND_BBT_DESC_s *pMainDesc,
                                                        JORV_NAND_BBT_DESC_s *pMirrDesc)
{
    int RetVal;

    if (pMainDesc->Block != NAND_BBT_NOT_LOCATED) {
        RetVal = NandBbtRead(pMainDesc, g_Bbt);
        if (RetVal < 0)
            return RetVal;
        if (pMirrDesc->Block == NAND_BBT_NOT_LOCATED)
            return NandBbtWrite(pMirrDesc, pMainDesc);
        return 0;
    }

    if (pMirrDesc->Block != NAND_BBT_NOT_LOCATED) {
        RetVal = NandBbtRead(pMirrDesc, g_Bbt);
        if (RetVal < 0)
            return RetVal;
        return NandBbtWrite(pMainDesc, pMirrDesc);
    }

    NandBbtCreate();
    return NandBbtWriteBoth(pMainDesc, pMirrDesc);
}

int JorvNonOS_NandBbtExist(void)
{
    NandBbtSearch(&g_MainBbtDesc);
    NandBbtSearch(&g_MirrBbtDesc);

    int RetVal = NandBbtCheckCreate(&g_MainBbtDesc, &g_MirrBbtDesc);
    if (RetVal < 0) {
        // Loading or writing failed: start again from the spare marks, with
        // both copies at newly chosen blocks.
        g_MainBbtDesc.Block = NAND_BBT_NOT_LOCATED;
        g_MirrBbtDesc.Block = NAND_BBT_NOT_LOCATED;
        RetVal = NandBbtCheckCreate(&g_MainBbtDesc, &g_MirrBbtDesc);
    }

    BBT_EXIST = 1;
    return RetVal;
}
