// Partition table and meta record readers and writers.
#include <string.h>

#include "JorvFwLoader_RegionInfo.h"
#include "JorvNAND_PartitionTable.h"
#include "JorvNonOS_NAND.h"
#include "JorvNonOS_NandBBT.h"
#include "JorvNonOS_NandPartTable.h"
#include "JorvNonOS_UART.h"
#include "JorvUtility.h"

#define NAND_PTB_PAGE_DATA_SIZE 16384
#define NAND_PTB_PART_ID        JORV_PARTITION_TABLE

// Outcomes of placing the meta record beside the table.
#define NAND_META_NO_BLOCK   -1
#define NAND_META_NOT_PLACED -2

extern "C" {
static void NandUpdateMeta(JORV_NAND_PART_META_s *pMeta);
}
static int NandPlaceMeta(UINT32 *pBlock);

static inline UINT32 NandMainSize(void)
{
    return JorvRTSL_NandGetDev()->DevLogicInfo.MainSize;
}

// The record block: the lowest good block of the partition-table partition.
static int NandFindRecordBlock(UINT32 *pBlock)
{
    UINT32 StartBlk = JorvNAND_FwPartInfo.StartBlk[NAND_PTB_PART_ID];
    UINT32 EndBlk = StartBlk + JorvNAND_FwPartInfo.NumBlks[NAND_PTB_PART_ID];

    for (UINT32 Block = StartBlk; Block < EndBlk; Block++) {
        if (JorvNonOS_NandBbtIsBadBlock(Block) == NAND_BLOCK_GOOD) {
            *pBlock = Block;
            return 0;
        }
    }
    return -1;
}

int JorvNonOS_NandGetPartTable(JORV_NAND_PART_TABLE_s *pTable)
{
    UINT32 MainSize = NandMainSize();
    UINT32 Pages = (sizeof(JORV_NAND_PART_TABLE_s) + MainSize - 1) / MainSize;
    UINT32 Block;

    if (MainSize * Pages > NAND_PTB_PAGE_DATA_SIZE)
        JorvNonOS_UartPrintf("\r\nOut of buf");

    if (NandFindRecordBlock(&Block) == 0 &&
        JorvNonOS_NandRead(Block, 0, Pages, (UINT8 *)pTable, NULL, NAND_AREA_MAIN_ECC) >= 0)
        return 0;

    JorvNonOS_UartPrintf("\r\nGet ptb failed");
    memset(pTable, 0xFF, sizeof(JORV_NAND_PART_TABLE_s));
    return -2;
}

int JorvNonOS_NandGetMeta(JORV_NAND_PART_META_s *pMeta)
{
    UINT32 MainSize = NandMainSize();
    UINT32 StartPage = sizeof(JORV_NAND_PART_TABLE_s) / MainSize;
    UINT32 Pages = (sizeof(JORV_NAND_PART_META_s) + MainSize - 1) / MainSize;
    UINT32 Block;

    if (NandFindRecordBlock(&Block) == 0 &&
        JorvNonOS_NandRead(Block, StartPage, Pages, (UINT8 *)pMeta, NULL, NAND_AREA_MAIN_ECC) >= 0)
        return 0;

    JorvNonOS_UartPrintf("\r\nGet meta failed");
    memset(pMeta, 0xFF, sizeof(JORV_NAND_PART_META_s));
    return -5;
}

void JorvNonOS_NandGetDevParam(JORV_NAND_PART_TABLE_s *pTable)
{
    // The programmer gives the device parameters no values of its own.
    (void)pTable;
}

int JorvNonOS_NandSetPartTable(JORV_NAND_PART_TABLE_s *pTable)
{
    // Records with an outdated magic start over as zeros with the magic. The
    // media entries (ids 10-14) and the reserved bytes are left as given.
    if (pTable->Param.Magic != NAND_PTB_MAGIC) {
        memset(&pTable->Param, 0, sizeof(pTable->Param));
        pTable->Param.Magic = NAND_PTB_MAGIC;
    }
    for (UINT32 Id = 0; Id < NAND_NUM_FW_PART; Id++) {
        if (pTable->Part[Id].Magic != NAND_PTB_MAGIC) {
            memset(&pTable->Part[Id], 0, sizeof(pTable->Part[Id]));
            pTable->Part[Id].Magic = NAND_PTB_MAGIC;
        }
    }

    // The writer's staging buffer: zero behind the record, moved by DMA
    // directly. It keeps the table for every block the records are tried in.
    static UINT8 PageData[NAND_PTB_PAGE_DATA_SIZE] __attribute__((aligned(32)));
    memset(PageData, 0, sizeof(PageData));
    memcpy(PageData, pTable, sizeof(JORV_NAND_PART_TABLE_s));

    UINT32 StartBlk = JorvNAND_FwPartInfo.StartBlk[NAND_PTB_PART_ID];
    UINT32 EndBlk = StartBlk + JorvNAND_FwPartInfo.NumBlks[NAND_PTB_PART_ID];

    // Both records always lie in one block, the first good one of the
    // partition, where every reader looks. The write service erases the
    // blocks from FirstBlk on, writes the table into the first one that
    // takes it (marking those that do not) and only erases the blocks
    // behind. When the meta record then cannot be placed beside the table,
    // that block is marked too and both records start again in the blocks
    // behind it, so a worn block costs no entry of the table.
    for (UINT32 FirstBlk = StartBlk;;) {
        if (JorvNonOS_NandProgBlock(PageData, sizeof(JORV_NAND_PART_TABLE_s), FirstBlk,
                                    EndBlk - FirstBlk, NULL, NULL) < 0) {
            JorvNonOS_UartPrintf("\r\nSet ptb failed");
            return -3;
        }

        UINT32 Block;
        int RetVal = NandPlaceMeta(&Block);
        if (RetVal == 0)
            return 0;
        if (RetVal == NAND_META_NO_BLOCK) {
            JorvNonOS_UartPrintf("set meta failed");
            return -4;
        }

        // A program the device declared failed has marked the block already.
        if (JorvNonOS_NandBbtIsBadBlock(Block) == NAND_BLOCK_GOOD)
            NandMarkBlock(Block);
        JorvNonOS_NandOutputBadBlock(Block, JorvNonOS_NandBbtIsBadBlock(Block));

        FirstBlk = Block + 1;
        if (FirstBlk >= EndBlk) {
            JorvNonOS_UartPrintf("set meta failed");
            return -4;
        }
    }
}

// Fills the meta record from the partition layouts, the names and the load
// regions; every other field stays zero.
static void __attribute__((noinline)) NandUpdateMeta(JORV_NAND_PART_META_s *pMeta)
{
    memset(pMeta, 0, sizeof(*pMeta));

    for (UINT32 Id = 0; Id < NAND_NUM_PART; Id++) {
        strncpy(pMeta->PartInfo[Id].Name, JorvNAND_PartitionName[Id],
                sizeof(pMeta->PartInfo[Id].Name));
        pMeta->PartDev[Id] = 0;
    }

    pMeta->Magic = NAND_META_MAGIC;

    for (UINT32 Id = 0; Id < NAND_NUM_PART; Id++) {
        if (Id < NAND_NUM_FW_PART) {
            pMeta->PartInfo[Id].StartBlk = JorvNAND_FwPartInfo.StartBlk[Id];
            pMeta->PartInfo[Id].NumBlks = JorvNAND_FwPartInfo.NumBlks[Id];
        } else {
            pMeta->PartInfo[Id].StartBlk = JorvNAND_NftlPartInfo.StartBlk[Id - NAND_NUM_FW_PART];
            pMeta->PartInfo[Id].NumBlks = JorvNAND_NftlPartInfo.NumBlks[Id - NAND_NUM_FW_PART];
        }
    }

    JORV_PLOAD_PARTITION_s *pLoad = &pMeta->PloadInfo;
    pLoad->RegionRoStart[0] = Region0RoBase;
    pLoad->RegionRoSize[0] = Region0RoLength;
    pLoad->RegionRwStart[0] = Region0RwBase;
    pLoad->RegionRwSize[0] = Region0RwLength;
    pLoad->RegionRoStart[5] = Region5RoBase;
    pLoad->RegionRoSize[5] = Region5RoLength;
    pLoad->RegionRwStart[5] = Region5RwBase;
    pLoad->RegionRwSize[5] = Region5RwLength;
    pLoad->LinkerStubStart = LinkerStubBase;
    pLoad->LinkerStubSize = LinkerStubLength;
    pLoad->DspBufStart = DspBufBase;
    pLoad->DspBufSize = DspBufLength;
}

// Builds the meta record and writes it into the meta page of the record
// block, then reads it back. 0 when the flash holds it; NAND_META_NO_BLOCK
// when the partition has no good block; NAND_META_NOT_PLACED when the
// program, the read or the comparison failed in *pBlock. Prints only what
// the flash services print.
static int NandPlaceMeta(UINT32 *pBlock)
{
    UINT32 MainSize = NandMainSize();
    UINT32 StartPage = sizeof(JORV_NAND_PART_TABLE_s) / MainSize;
    UINT32 Pages = sizeof(JORV_NAND_PART_META_s) / MainSize;
    JORV_NAND_PART_META_s Meta;

    NandUpdateMeta(&Meta);
    Meta.Crc32 = JorvUtility_Crc32(&Meta, NAND_META_CRC_LEN);

    // The meta writer's own staging buffer, as the table writer's.
    static UINT8 PageData[NAND_PTB_PAGE_DATA_SIZE] __attribute__((aligned(32)));
    memset(PageData, 0, sizeof(PageData));
    memcpy(PageData, &Meta, sizeof(Meta));

    if (NandFindRecordBlock(pBlock) < 0)
        return NAND_META_NO_BLOCK;

    // The table write has just erased the block; the meta pages are still
    // erased. A program the device declares failed has marked the block bad,
    // so the records it holds no longer count, whatever the read-back shows.
    if (JorvNonOS_NandProgram(*pBlock, StartPage, Pages, PageData, NULL, NAND_AREA_MAIN_ECC) < 0)
        return NAND_META_NOT_PLACED;

    // Zeroed first, so that a read delivering nothing cannot pass for the
    // record, whose magic is not zero.
    memset(PageData, 0, sizeof(PageData));
    JorvNonOS_NandRead(*pBlock, StartPage, Pages, PageData, NULL, NAND_AREA_MAIN_ECC);
    if (memcmp(PageData, &Meta, sizeof(Meta)) != 0)
        return NAND_META_NOT_PLACED;
    return 0;
}

int JorvNonOS_NandSetMeta(void)
{
    UINT32 Block;

    if (NandPlaceMeta(&Block) != 0) {
        JorvNonOS_UartPrintf("set meta failed");
        return -4;
    }
    return 0;
}
