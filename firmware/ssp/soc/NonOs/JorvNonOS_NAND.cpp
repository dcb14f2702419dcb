// NAND flash services: block erase, page read and program by area,
// program-and-verify over a block range, bad-block marking, and the bring-up
// with the media partition layout.
//
// Every read and program moves whole pages through the flash DMA; a part the
// caller does not ask for goes to or comes from the flash bounce buffer, as
// does every caller buffer whose address is not a multiple of 8.
#include <string.h>

#include "JorvBSP_PartitionSize.h"
#include "JorvNonOS_NAND.h"
#include "JorvNonOS_NandBBT.h"
#include "JorvNonOS_UART.h"
#include "JorvRTSL_Cache.h"
#include "JorvRTSL_DMA.h"
#include "JorvRTSL_FIO.h"
#include "JorvRTSL_GPIO.h"

// Where the two parts of a transfer pass through the bounce buffer: the
// spare half is where the flash I/O layer also puts a part not asked for.
#define NAND_BOUNCE_MAIN_OFFSET  0x00000
#define NAND_BOUNCE_SPARE_OFFSET JORV_FIO_BUF_SPARE_OFFSET

#define NAND_PROG_CHECK_BUF_SIZE 16384

// Receives each page read back for the comparison; moved by DMA directly.
static UINT8 CheckBuf[NAND_PROG_CHECK_BUF_SIZE] __attribute__((aligned(32)));

// Set while NandMarkBlock programs its marks: a failure of that program is
// reported by its message and code and starts no further marking.
static int NandMarkInProgress;


/*
 * Block services
 */

// The device's status byte: fail bits first, then ready and write protect.
static inline int NandStatusParse(UINT32 Status)
{
    UINT32 Status0 = Status & 0xFF;

    if (Status0 & 0x03)
        return -3;
    if ((Status0 & 0x60) == 0)
        return -6;
    if ((Status0 & 0x80) == 0)
        return -6;
    return 0;
}

static inline void JorvNonOS_NandReset(void)
{
    JorvRTSL_NandReset();
    JorvRTSL_NandWaitInt();
    JorvRTSL_FioWaitCmdInt();
}

// The device byte address of a page: main-area bytes only.
static inline void NandPageAddress(const JORV_NAND_DEV_s *pDev, UINT32 Block, UINT32 Page,
                                   UINT32 *pAddrHi, UINT32 *pAddrLo)
{
    UINT32 PageIndex = Block * pDev->DevLogicInfo.PagesPerBlock + Page;
    UINT64 Addr64 = (UINT64)PageIndex * pDev->DevLogicInfo.MainSize;

    *pAddrHi = (UINT32)(Addr64 >> 32);
    *pAddrLo = (UINT32)Addr64;
}

// The main and spare lengths an area moves for Pages pages.
static inline void NandAreaLengths(const JORV_NAND_DEV_s *pDev, UINT32 Pages, UINT32 Area,
                                   UINT32 *pMainLen, UINT32 *pSpareLen)
{
    UINT32 MainLen = 0;
    UINT32 SpareLen = 0;

    if (Area == NAND_AREA_MAIN || Area == NAND_AREA_MAIN_ECC || Area == NAND_AREA_MAIN_SPARE_ECC)
        MainLen = Pages * pDev->DevLogicInfo.MainSize;
    if (Area == NAND_AREA_SPARE || Area == NAND_AREA_SPARE_ECC || Area == NAND_AREA_MAIN_SPARE_ECC)
        SpareLen = Pages * pDev->DevLogicInfo.SpareSize;

    *pMainLen = MainLen;
    *pSpareLen = SpareLen;
}

static inline int NandIsMisaligned(const void *pBuf)
{
    return ((UINT32)pBuf & 0x7) != 0;
}

int JorvNonOS_NandErase(UINT32 Block)
{
    JORV_NAND_DEV_s *pDev = JorvRTSL_NandGetDev();
    UINT32 AddrHi, AddrLo;

    NandPageAddress(pDev, Block, 0, &AddrHi, &AddrLo);
    JorvRTSL_NandErase(pDev, AddrHi, AddrLo);
    JorvRTSL_NandWaitInt();
    JorvRTSL_FioWaitCmdInt();

    int RetVal = NandStatusParse(JorvRTSL_NandReadStatusResult());
    if (RetVal < 0) {
        JorvNonOS_NandReset();
        return RetVal;
    }

    // A late-developed bad block that erases without error is usable again.
    // A factory-bad block stays factory bad, whoever erases it: the erase
    // removes the maker's mark, so the table is then its only record.
    if (JorvNonOS_NandBbtIsBadBlock(Block) == NAND_BLOCK_LATE_BAD)
        JorvNonOS_NandBbtUpdate(0, Block, 0);
    return 0;
}

int JorvNonOS_NandRead(UINT32 Block, UINT32 StartPage, UINT32 Pages, UINT8 *pMain, UINT8 *pSpare,
                       UINT32 Area)
{
    JORV_NAND_HOST_s *pHost = JorvRTSL_NandGetHost();
    JORV_NAND_DEV_s *pDev = &pHost->Device;
    UINT8 *pBounce = (UINT8 *)JorvRTSL_FioGetBuf();
    UINT32 AddrHi, AddrLo, MainLen, SpareLen;
    int RetVal = 0;

    NandPageAddress(pDev, Block, StartPage, &AddrHi, &AddrLo);
    NandAreaLengths(pDev, Pages, Area, &MainLen, &SpareLen);

    int MainBounced = (MainLen != 0) && NandIsMisaligned(pMain);
    UINT8 *pMainTarget = MainBounced ? pBounce + NAND_BOUNCE_MAIN_OFFSET : pMain;

    // Without a spare part the page's spare bytes still arrive: they land in
    // the bounce buffer, where the ECC decision reads them.
    int SpareBounced = (SpareLen != 0) && NandIsMisaligned(pSpare);
    UINT8 *pSpareTarget =
        (SpareLen == 0 || SpareBounced) ? pBounce + NAND_BOUNCE_SPARE_OFFSET : pSpare;

    JorvRTSL_NandRead(pHost, AddrHi, AddrLo, pMainTarget, pSpareTarget, MainLen, SpareLen, Area);
    JorvRTSL_FDmaWaitInt();
    JorvRTSL_FioWaitCmdInt();
    JorvRTSL_FioWaitDmaInt();
    JorvRTSL_NandWaitInt();

    JorvRTSL_CacheInvalidateDataCacheRange(pMainTarget, MainLen);
    if (MainBounced) {
        JorvRTSL_FioMemcpyFromAlign(pMain, pMainTarget, MainLen);
        JorvRTSL_CacheCleanDataCacheRange(pMain, MainLen);
    }
    // Without a spare part the spare bytes of every page still arrived in the
    // bounce buffer and the ECC decision reads them there: a line the cache
    // filled during the transfer (a speculative fill) must not hide them.
    JorvRTSL_CacheInvalidateDataCacheRange(
        pSpareTarget, SpareLen != 0 ? SpareLen : Pages * pDev->DevLogicInfo.SpareSize);
    if (SpareBounced) {
        JorvRTSL_FioMemcpyFromAlign(pSpare, pSpareTarget, SpareLen);
        JorvRTSL_CacheCleanDataCacheRange(pSpare, SpareLen);
    }

    if (Area >= NAND_AREA_MAIN_ECC && JorvRTSL_FioParseEccRpt(pDev, pSpareTarget, Pages) < 0) {
        JorvNonOS_UartPrintf("\r\n%s ECC error", "JorvNonOS_NandRead");
        RetVal = -1;
    }

    if (JorvRTSL_FioDmaParseStatus() < 0 || JorvRTSL_FDmaParseStatus() < 0) {
        JorvNonOS_UartPrintf("\r\n%s DMA error", "JorvNonOS_NandRead");
        return -1;
    }
    return RetVal;
}

int JorvNonOS_NandProgram(UINT32 Block, UINT32 StartPage, UINT32 Pages, UINT8 *pMain,
                          UINT8 *pSpare, UINT32 Area)
{
    JORV_NAND_HOST_s *pHost = JorvRTSL_NandGetHost();
    JORV_NAND_DEV_s *pDev = &pHost->Device;
    UINT8 *pBounce = (UINT8 *)JorvRTSL_FioGetBuf();
    UINT32 AddrHi, AddrLo, MainLen, SpareLen;

    NandPageAddress(pDev, Block, StartPage, &AddrHi, &AddrLo);
    NandAreaLengths(pDev, Pages, Area, &MainLen, &SpareLen);

    UINT8 *pMainSource = pMain;
    if (MainLen != 0 && NandIsMisaligned(pMain)) {
        pMainSource = pBounce + NAND_BOUNCE_MAIN_OFFSET;
        JorvRTSL_FioMemcpyToAlign(pMainSource, pMain, MainLen);
    }
    UINT8 *pSpareSource = pSpare;
    if (SpareLen != 0 && NandIsMisaligned(pSpare)) {
        pSpareSource = pBounce + NAND_BOUNCE_SPARE_OFFSET;
        JorvRTSL_FioMemcpyToAlign(pSpareSource, pSpare, SpareLen);
    }

    JorvRTSL_NandProgram(pHost, AddrHi, AddrLo, pMainSource, pSpareSource, MainLen, SpareLen,
                         Area);
    JorvRTSL_NandWaitInt();
    JorvRTSL_FioWaitCmdInt();
    JorvRTSL_FioWaitDmaInt();
    JorvRTSL_FDmaWaitInt();

    // Without a spare part the transfer took its spare bytes from the bounce
    // buffer.
    UINT8 *pSpareData = (SpareLen != 0) ? pSpareSource : pBounce + NAND_BOUNCE_SPARE_OFFSET;
    if (JorvRTSL_FioParseEccRpt(pDev, pSpareData, Pages) < 0) {
        JorvNonOS_UartPrintf("\r\n%s ECC error", "JorvNonOS_NandProgram");
        if (!NandMarkInProgress)
            NandMarkBlock(Block);
        return -1;
    }

    if (JorvRTSL_FioDmaParseStatus() < 0 || JorvRTSL_FDmaParseStatus() < 0) {
        JorvNonOS_UartPrintf("\r\n%s DMA error", "JorvNonOS_NandProgram");
        return -1;
    }

    int RetVal = NandStatusParse(JorvRTSL_NandReadStatusResult());
    if (RetVal < 0) {
        JorvNonOS_UartPrintf("\r\n%s failed (block %d)!", "JorvNonOS_NandProgram", Block);
        if (!NandMarkInProgress)
            NandMarkBlock(Block);
        return RetVal;
    }
    return 0;
}

void JorvNonOS_NandOutputBadBlock(UINT32 Block, int Type)
{
    if (Type & NAND_BLOCK_INITIAL_BAD)
        JorvNonOS_UartPrintf("\r\ninitial bad block found. <block %d>", Block);
    else if (Type & NAND_BLOCK_LATE_BAD)
        JorvNonOS_UartPrintf("\r\nlate developed bad block found. <block %d>", Block);
    else
        JorvNonOS_UartPrintf("\r\nother bad block found. <block %d>", Block);
}

/*
 * Bad-block marking and program-and-verify
 */

// Makes a block late-developed bad: 0x00 at the bad-block byte of pages 2 and
// 3 (spare only, so a block holding data needs no erase), then the table
// entry. 0 when the table now holds the block late-developed bad.
int NandMarkBlock(UINT32 Block)
{
    JORV_NAND_HOST_s *pHost = JorvRTSL_NandGetHost();
    UINT32 SpareSize = pHost->Device.DevLogicInfo.SpareSize;
    UINT8 SpareBuf[256] __attribute__((aligned(32)));
    int MarkOffset = JorvNonOS_NandBadBlockMarkOffset(SpareSize);

    if (MarkOffset < 0) {
        JorvNonOS_UartPrintf("Unknown spare size, treat this block as bad block");
        return -1;
    }

    memset(SpareBuf, 0xFF, sizeof(SpareBuf));
    SpareBuf[MarkOffset] = 0x00;
    SpareBuf[SpareSize + MarkOffset] = 0x00;

    int Nested = NandMarkInProgress;
    NandMarkInProgress = 1;
    int RetVal = JorvNonOS_NandProgram(Block, 2, 2, NULL, SpareBuf, NAND_AREA_SPARE);
    NandMarkInProgress = Nested;
    if (RetVal < 0) {
        JorvNonOS_UartPrintf("Program failed. <block %d, page %d, pages %d>.", Block, 2, 2);
        // The block failed even to take its marks: it is bad all the more.
        // Recording it keeps it from being chosen as good again (the first
        // good block of a partition holds its records).
        JorvNonOS_NandBbtUpdate(Block, 0, NAND_BLOCK_LATE_BAD);
        return RetVal;
    }

    RetVal = JorvNonOS_NandBbtUpdate(Block, 0, NAND_BLOCK_LATE_BAD);
    if (RetVal < 0) {
        JorvNonOS_UartPrintf("Update BBT failed!");
        return RetVal;
    }

    return (JorvNonOS_NandBbtIsBadBlock(Block) == NAND_BLOCK_LATE_BAD) ? 0 : -1;
}

// Marks a block that failed and says so when the marking did not take.
static inline void NandMarkFailedBlock(UINT32 Block)
{
    if (NandMarkBlock(Block) != 0)
        JorvNonOS_UartPrintf("\r\nmark bad block failed. <block %d>...", Block);
}

int JorvNonOS_NandProgBlock(UINT8 *pRaw, UINT32 RawSize, UINT32 StartBlk, UINT32 NumBlks,
                            JORV_NAND_PROGRESS_f OutputProgress, void *pArg)
{
    JORV_NAND_DEV_s *pDev = JorvRTSL_NandGetDev();
    UINT32 MainSize = JorvRTSL_NandGetHost()->Device.DevLogicInfo.MainSize;
    UINT32 PagesPerBlock = pDev->pNandInfo->PagesPerBlock;
    UINT32 EndBlk = StartBlk + NumBlks;

    if (StartBlk >= EndBlk)
        return -1;

    UINT32 PreOffset = 0;  // image bytes written and verified in completed blocks
    int FirmOK = 0;        // 1 once the last image byte is verified
    UINT32 Divisor = RawSize / 100;

    for (UINT32 Block = StartBlk; Block < EndBlk; Block++) {
        int State = JorvNonOS_NandBbtIsBadBlock(Block);
        if (State & NAND_BLOCK_INITIAL_BAD) {
            JorvNonOS_NandOutputBadBlock(Block, State);
            continue;
        }

        // A block that fails to erase is marked. Before the image is complete
        // its share goes to the next block; behind a complete image it costs
        // only itself, wherever in the range it lies: the result is the
        // image's.
        if (JorvNonOS_NandErase(Block) < 0) {
            JorvNonOS_UartPrintf("\r\nerase failed. <block %d>", Block);
            NandMarkFailedBlock(Block);
            JorvNonOS_UartPrintf("\r\nTry next block...");
            continue;
        }

        if (FirmOK)
            continue;

        // Write this block's share page by page, each verified by reading it
        // back; any failure gives the share to the next block.
        UINT32 Offset = PreOffset;
        int PageFailed = 1;
        for (UINT32 Page = 0;;) {
            if (JorvNonOS_NandProgram(Block, Page, 1, pRaw + Offset, NULL, NAND_AREA_MAIN_ECC) < 0) {
                JorvNonOS_UartPrintf("\r\nprogram failed. <block %d, page %d>", Block, Page);
                break;
            }
            if (JorvNonOS_NandRead(Block, Page, 1, CheckBuf, NULL, NAND_AREA_MAIN_ECC) < 0) {
                JorvNonOS_UartPrintf("\r\nread failed. <block %d, page %d>", Block, Page);
                break;
            }
            if (memcmp(pRaw + Offset, CheckBuf, MainSize) != 0) {
                JorvNonOS_UartPrintf("\r\ncheck failed. <block %d, page %d>", Block, Page);
                break;
            }

            Offset += MainSize;
            if (Offset >= RawSize) {
                PageFailed = 0;
                FirmOK = 1;
                PreOffset = Offset;
                if (OutputProgress != NULL)
                    OutputProgress(100, pArg);
                break;
            }

            Page++;
            if (Page >= PagesPerBlock) {
                PageFailed = 0;
                PreOffset = Offset;
                if (OutputProgress != NULL)
                    OutputProgress((int)(Offset / Divisor), pArg);
                break;
            }
        }

        if (PageFailed) {
            // A page failed: the block is marked and its share starts again
            // from its first byte in the next usable block.
            NandMarkFailedBlock(Block);
            JorvNonOS_NandOutputBadBlock(Block, JorvNonOS_NandBbtIsBadBlock(Block));
        }
    }

    return FirmOK ? 0 : -1;
}

/*
 * Bring-up and media partition layout
 */

// The bad block table's copies live in the blocks at the device end that the
// media layout keeps free.
#define NAND_BBT_RESERVE_BLKS 2

// Reserve rule of the media partitions: zones of 1000 blocks with 24 spare
// blocks per 1000.
#define NAND_NFTL_ZONE_BLKS    1000
#define NAND_NFTL_RSV_PER_ZONE 24

// A media partition stacked downward from the table reserve.
typedef struct {
    UINT32 Index;      // entry of JorvNAND_NftlPartInfo (partition id - 10)
    UINT32 PartId;     // entry of JorvFW_PartitionSize
    int MinRsv;        // least reserve per zone
    UINT32 TrlBlks;    // translation-table blocks
    const char *pTag;  // name in the "Need ..." line
} NAND_MEDIA_PART_s;

static const NAND_MEDIA_PART_s NandMediaParts[4] = {
    {MP_CalibrationData, JORV_PARTITION_CALIBRATION_DATA, 5, 0, "CAL"},
    {MP_UserSetting, JORV_PARTITION_USER_SETTING, 5, 0, "PRF"},
    {MP_IndexForVideoRecording, JORV_PARTITION_VIDEO_REC_INDEX, 24, 16, "IDX"},
    {MP_Storage1, JORV_PARTITION_STORAGE1, 24, 16, "STG2"},
};

void JorvNonOS_NandReadID(JORV_NAND_DEV_s *pDev)
{
    JorvRTSL_NandReadIDCmd(pDev);
    JorvRTSL_NandWaitInt();
    JorvRTSL_FioWaitCmdInt();
    JorvRTSL_NandReadIDResult(pDev);
}

// Blocks kept free for the table's copies, counted down from EndBlk (the
// device's last block): up to and including the second one that is good.
static inline int NandGetBbtRsvBlks(UINT32 EndBlk)
{
    int BbtBlks = NAND_BBT_RESERVE_BLKS;
    int Block = (int)EndBlk;

    for (int Looked = 0; Looked < BbtBlks && Block >= 0; Looked++, Block--) {
        if (JorvNonOS_NandBbtIsBadBlock((UINT32)Block) != NAND_BLOCK_GOOD)
            BbtBlks++;
    }
    return BbtBlks;
}

// Grows *NumBlks so that the partition ending at StartBlk holds as many
// blocks that are not factory bad as were asked for. Late-developed bad
// blocks are erased and reused, so they are not counted.
static void __attribute__((noinline)) NandCheckBlockAlloc(UINT32 StartBlk, int *NumBlks)
{
    int Block = (int)StartBlk;

    for (int Looked = 0; Looked < *NumBlks && Block >= 0; Looked++, Block--) {
        if (JorvNonOS_NandBbtIsBadBlock((UINT32)Block) == NAND_BLOCK_INITIAL_BAD)
            (*NumBlks)++;
    }
}

// The blocks of the firmware partitions, which lie back to back from block 0.
static UINT32 NandFwPartBlocks(void)
{
    UINT32 Blocks = 0;

    for (int Id = 0; Id < JORV_NUM_FW_PARTITION; Id++)
        Blocks += JorvNAND_FwPartInfo.NumBlks[Id];
    return Blocks;
}

// Lays the media partitions out from the device end downward, below the
// table reserve; Storage1 takes what is left above the firmware partitions.
// A media partition that would reach down into the firmware partitions is
// published without blocks, so no range of the meta record overlaps another.
// 0, or -1 when a media partition that has a size got no blocks (printed).
static inline int NandCalNftlPart(JORV_NAND_DEV_s *pDev)
{
    int TotalBlocks = pDev->DevLogicInfo.TotalBlocks;
    int MPStartBlk = (int)NandFwPartBlocks();
    int EndBlk, BlockSize, NumBlks, Zones, Rsv;

    EndBlk = TotalBlocks - NandGetBbtRsvBlks((UINT32)(TotalBlocks - 1));
    memset(&JorvNAND_NftlPartInfo, 0, sizeof(JorvNAND_NftlPartInfo));

    if (EndBlk <= MPStartBlk) {
        JorvNonOS_UartPrintf("Exceed %d blocks. No space for media partition!",
                             MPStartBlk - EndBlk);
        return -1;
    }

    BlockSize = (int)pDev->DevLogicInfo.MainSize * (int)pDev->DevLogicInfo.PagesPerBlock;

    for (const NAND_MEDIA_PART_s &Part : NandMediaParts) {
        UINT32 m = Part.Index;
        int Size = JorvFW_PartitionSize[Part.PartId];

        NumBlks = Size / BlockSize;
        if (Size % BlockSize)
            NumBlks++;

        if (NumBlks > 0) {
            JorvRTSL_NandGetRsvBlks(NumBlks, NAND_NFTL_ZONE_BLKS, NAND_NFTL_RSV_PER_ZONE,
                                    Part.MinRsv, &Zones, &Rsv);
            JorvNAND_NftlPartInfo.RsvBlk[m] = (UINT32)Rsv;
            JorvNAND_NftlPartInfo.NumZones[m] = (UINT32)Zones;
            JorvNAND_NftlPartInfo.NumTrlBlks[m] = Part.TrlBlks;
            NumBlks += Zones * Rsv;
            NandCheckBlockAlloc((UINT32)(EndBlk - 1), &NumBlks);
            JorvNAND_NftlPartInfo.NumBlks[m] = (UINT32)NumBlks;
        } else {
            NumBlks = 0;
        }

        if (EndBlk - NumBlks < MPStartBlk) {
            int Missing = MPStartBlk - (EndBlk - NumBlks);
            JorvNonOS_UartPrintf("Need %d blocks (%d bytes) for %s partition.", Missing,
                                 Missing * BlockSize, Part.pTag);
            JorvNonOS_UartPrintf("Warning: This partition overlaps the next partition.");
            // Published empty where it would have ended, like a partition
            // without size; the partitions not yet placed stay 0.
            JorvNAND_NftlPartInfo.StartBlk[m] = (UINT32)EndBlk;
            JorvNAND_NftlPartInfo.NumBlks[m] = 0;
            JorvNAND_NftlPartInfo.RsvBlk[m] = 0;
            JorvNAND_NftlPartInfo.NumZones[m] = 0;
            JorvNAND_NftlPartInfo.NumTrlBlks[m] = 0;
            return -1;
        }

        EndBlk -= NumBlks;
        JorvNAND_NftlPartInfo.StartBlk[m] = (UINT32)EndBlk;
    }

    // Storage1 gets no allowance for bad blocks and ends on a zone boundary.
    NumBlks = EndBlk - MPStartBlk;
    if (NumBlks == 0)
        return 0;
    JorvRTSL_NandGetRsvBlks(NumBlks, NAND_NFTL_ZONE_BLKS, NAND_NFTL_RSV_PER_ZONE,
                            NAND_NFTL_RSV_PER_ZONE, &Zones, &Rsv);
    if (EndBlk % Zones)
        NumBlks = EndBlk - (EndBlk % Zones) - MPStartBlk;
    if (Zones * Rsv < NumBlks) {
        JorvNAND_NftlPartInfo.StartBlk[MP_Storage0] = (UINT32)MPStartBlk;
        JorvNAND_NftlPartInfo.NumBlks[MP_Storage0] = (UINT32)NumBlks;
        JorvNAND_NftlPartInfo.RsvBlk[MP_Storage0] = (UINT32)Rsv;
        JorvNAND_NftlPartInfo.NumZones[MP_Storage0] = (UINT32)Zones;
        JorvNAND_NftlPartInfo.NumTrlBlks[MP_Storage0] = 16;
    }
    return 0;
}

// Ends a bring-up that cannot go on: no partition keeps a block range and the
// device record offers no block, so no later service erases or writes the
// part or reaches past the bad block table.
static int NandInitStop(JORV_NAND_DEV_s *pDev)
{
    memset(&JorvNAND_FwPartInfo, 0, sizeof(JorvNAND_FwPartInfo));
    memset(&JorvNAND_NftlPartInfo, 0, sizeof(JorvNAND_NftlPartInfo));
    pDev->DevLogicInfo.TotalBlocks = 0;
    JorvNonOS_UartPrintf(" NAND init stopped.");
    return -1;
}

int JorvNonOS_NandInit(JORV_NAND_DEV_INFO_s *pNandDevInfo)
{
    JORV_NAND_HOST_s *pHost = JorvRTSL_NandGetHost();
    JORV_NAND_DEV_s *pDev = &pHost->Device;

    JorvNonOS_NandReset();
    // No description is attached yet: a four-byte READ ID.
    JorvNonOS_NandReadID(pDev);

    if (JorvRTSL_NandSetDevInfo(pDev, pNandDevInfo) < 0)
        return -1;
    JorvRTSL_GpioConfigAltFunc(GPIO_PIN_54_NAND_WP);
    if (JorvRTSL_NandInit(pHost, pDev) < 0)
        return -1;

    if (pNandDevInfo->IdCycles == 5)
        JorvNonOS_NandReadID(pDev);

    // The RAM table has room for a fixed number of blocks: a larger device
    // would have its entries written past the table.
    UINT32 TotalBlocks = pDev->DevLogicInfo.TotalBlocks;
    if (TotalBlocks > NAND_BBT_MAX_BLOCKS) {
        JorvNonOS_UartPrintf("\r\nNAND of %d blocks exceeds the bad block table (%d blocks)!",
                             TotalBlocks, NAND_BBT_MAX_BLOCKS);
        return NandInitStop(pDev);
    }

    // From here on every block query is a lookup in the RAM table.
    JorvNonOS_NandBbtExist();

    JorvRTSL_NandCalFWPartInfo(pDev);
    UINT32 FwBlocks = NandFwPartBlocks();
    if (FwBlocks > TotalBlocks) {
        JorvNonOS_UartPrintf("\r\nFirmware partitions need %d blocks, NAND has %d!", FwBlocks,
                             TotalBlocks);
        return NandInitStop(pDev);
    }

    if (NandCalNftlPart(pDev) < 0)
        return -2;
    return 0;
}
