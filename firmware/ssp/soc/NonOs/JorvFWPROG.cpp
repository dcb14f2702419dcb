// Partition programmer: checks one embedded image and writes its body into
// its partition, records it in the partition table on flash, and erases the
// hibernation partition after the system software or the kernel. Also the
// partition erase.
#include "JorvFWPROG.h"

#include <stdio.h>
#include <string.h>

#include "JorvBSP_PartitionSize.h"
#include "JorvFwImages.h"
#include "JorvNAND_PartitionTable.h"
#include "JorvNonOS_NAND.h"
#include "JorvNonOS_NandBBT.h"
#include "JorvNonOS_NandPartTable.h"
#include "JorvNonOS_UART.h"
#include "JorvRTSL_NAND.h"
#include "JorvUtility.h"

UINT32 DtbImageBegin;

static constexpr UINT32 kBodyOffset = sizeof(JORV_IMG_HEADER);
static constexpr UINT32 kBootstrapLimit = 0x800;
static constexpr UINT32 kDtbMagic = 0xD00DFEED;
static constexpr UINT32 kDtbOldestVersion = 16;  // a tree must be newer than this
static constexpr int kIdBootstrap = 0;
static constexpr int kIdPartTable = 1;
static constexpr int kIdSystem = 4;
static constexpr int kIdKernel = 7;
static constexpr int kIdHibernation = 9;
static constexpr int kIdAll = 15;

static UINT32 BigEndian32(const UINT8 *p)
{
    return ((UINT32)p[0] << 24) | ((UINT32)p[1] << 16) | ((UINT32)p[2] << 8) | p[3];
}

int NandOutputProgress(int Percentage, void *)
{
    char PrintBuf[64];
    snprintf(PrintBuf, sizeof(PrintBuf), "\rprogress: %d", Percentage);
    JorvNonOS_UartPrintf(PrintBuf, sizeof(PrintBuf));
    return 0;
}

// Checks the header and the body's CRC; prints what failed.
static int NandValidateImage(const JORV_IMG_HEADER *pHeader)
{
    if (pHeader->Magic != IMG_HEADER_MAGIC) {
        JorvNonOS_UartPrintf("\r\nwrong magic!");
        return -1;
    }
    if (pHeader->VerNum == 0) {
        JorvNonOS_UartPrintf("\r\ninvalid version!");
        return -4;
    }
    if (pHeader->VerDate == 0) {
        JorvNonOS_UartPrintf("\r\ninvalid date!");
        return -5;
    }
    JorvNonOS_UartPrintf("\r\nverifying image crc ...");
    UINT32 Crc = JorvUtility_Crc32((const UINT8 *)pHeader + kBodyOffset, pHeader->ImgLen);
    if (Crc != pHeader->Crc32) {
        JorvNonOS_UartPrintf("0x%08x != 0x%08x failed!", Crc, pHeader->Crc32);
        return -3;
    }
    JorvNonOS_UartPrintf(" Done\n");
    return 0;
}

// Writes the device tree into the last block of the kernel partition and
// takes that block out of the kernel's range. Returns 0 when no tree was
// written (none found) or the write succeeded, negative when it failed.
static int NandProgramDtb(UINT32 StartBlk, UINT32 *pNumBlks)
{
    const UINT8 *pDtbHeader = (const UINT8 *)DtbImageBegin;
    bool Found = false;
    if (pDtbHeader != nullptr) {
        const UINT8 *pBody = pDtbHeader + kBodyOffset;
        Found = BigEndian32(pBody) == kDtbMagic && BigEndian32(pBody + 20) > kDtbOldestVersion;
    }
    if (!Found) {
        JorvNonOS_UartPrintf("\r\nDTB is not found in firmware!");
        JorvNonOS_UartPrintf("\r\nLinux can't be booted!\r\n");
        return 0;
    }
    JorvNonOS_UartPrintf("\r\nDTB found in firmware!");
    JorvNonOS_UartPrintf("\r\nProgram DTB to the last block of Linux partition!\r\n");
    const JORV_IMG_HEADER *pHeader = (const JORV_IMG_HEADER *)pDtbHeader;
    int RetVal = JorvNonOS_NandProgBlock((UINT8 *)pDtbHeader + kBodyOffset, pHeader->ImgLen,
                                         StartBlk + *pNumBlks - 1, 1, NandOutputProgress, nullptr);
    *pNumBlks = *pNumBlks - 1;
    return RetVal;
}

// Reads the partition table, repairs an outdated one, puts this partition's
// entry in and writes the table (and with it the meta record) back.
static int NandRecordImage(int PartID, const JORV_IMG_HEADER *pHeader)
{
    // Read by DMA: whole cache lines, so an invalidate spares its neighbours.
    alignas(32) JORV_NAND_PART_TABLE_s Ptb;
    if (JorvNonOS_NandGetPartTable(&Ptb) < 0) {
        JorvNonOS_UartPrintf("\r\nCan't get ptb, erase it");
    }
    for (int i = 0; i < kIdHibernation + 1; i++) {
        if (Ptb.Part[i].Magic == NAND_PTB_MAGIC) {
            continue;
        }
        JorvNonOS_UartPrintf("\r\nPTB on flash is outdated, sanitizing ...");
        if (Ptb.Param.Magic == NAND_PTB_MAGIC) {
            JorvNonOS_UartPrintf("\r\nKeep net device info ...");
            memset(Ptb.Part, 0, sizeof(Ptb.Part));
        } else {
            memset(&Ptb, 0, sizeof(Ptb));
        }
        for (int j = 0; j < kIdHibernation + 1; j++) {
            Ptb.Part[j].Magic = NAND_PTB_MAGIC;
        }
        break;
    }

    JORV_NAND_PART_s *pEntry = &Ptb.Part[PartID];
    pEntry->Crc32 = pHeader->Crc32;
    pEntry->VerNum = pHeader->VerNum;
    pEntry->VerDate = pHeader->VerDate;
    pEntry->ImgLen = pHeader->ImgLen;
    pEntry->MemAddr = pHeader->MemAddr;
    pEntry->Flag = pHeader->Flag;
    pEntry->Magic = NAND_PTB_MAGIC;

    JorvNonOS_NandGetDevParam(&Ptb);
    return JorvNonOS_NandSetPartTable(&Ptb);
}

// Puts one embedded image into its partition. Returns 0, or the code of the
// check or write that failed (see the messages printed).
int JorvFWPROG_NandPart(int PartID, UINT8 *pImage, UINT32)
{
    if (PartID > kIdHibernation || PartID == kIdPartTable || PartID < 0) {
        return -1;
    }
    char PrintBuf[64];
    snprintf(PrintBuf, sizeof(PrintBuf), "\r\nProgram %s to NAND flash ...",
             JorvNAND_PartitionName[PartID]);
    JorvNonOS_UartPrintf(PrintBuf, sizeof(PrintBuf));
    UINT32 StartBlk = JorvNAND_FwPartInfo.StartBlk[PartID];
    UINT32 NumBlks = JorvNAND_FwPartInfo.NumBlks[PartID];

    const JORV_IMG_HEADER *pHeader = (const JORV_IMG_HEADER *)pImage;
    int RetVal = NandValidateImage(pHeader);
    if (RetVal < 0) {
        return RetVal;
    }

    if (PartID == kIdBootstrap) {
        if (pHeader->ImgLen > kBootstrapLimit) {
            JorvNonOS_UartPrintf("BST length is bigger than 2KB");
            return -2;
        }
    } else if (pHeader->ImgLen > (UINT32)JorvFW_PartitionSize[PartID]) {
        snprintf(PrintBuf, sizeof(PrintBuf), "%s length is bigger than partition size",
                 JorvNAND_PartitionName[PartID]);
        JorvNonOS_UartPrintf(PrintBuf, sizeof(PrintBuf));
        return -2;
    }

    int DtbRetVal = 0;
    UINT32 DtbBlk = 0;  // the kernel partition's last block, the tree's home
    if (PartID == kIdKernel) {
        // A partition without blocks cannot hold the kernel and the tree:
        // it fails here before the block share divides by its block count.
        UINT32 BlockShare = NumBlks != 0 ? (UINT32)JorvFW_PartitionSize[kIdKernel] / NumBlks : 0;
        UINT32 BlocksNeeded = 0;
        if (BlockShare != 0) {
            BlocksNeeded = pHeader->ImgLen / BlockShare;
            if (pHeader->ImgLen % BlockShare != 0) {
                BlocksNeeded++;
            }
        }
        if (BlockShare == 0 || NumBlks < BlocksNeeded + 1) {
            snprintf(PrintBuf, sizeof(PrintBuf), "Please reserve 1 block for Linux DTB! %s",
                     JorvNAND_PartitionName[kIdKernel]);
            JorvNonOS_UartPrintf(PrintBuf, sizeof(PrintBuf));
            return -2;
        }
        DtbBlk = StartBlk + NumBlks - 1;
        DtbRetVal = NandProgramDtb(StartBlk, &NumBlks);
    }

    RetVal = JorvNonOS_NandProgBlock(pImage + kBodyOffset, pHeader->ImgLen, StartBlk, NumBlks,
                                     NandOutputProgress, nullptr);
    // Linux cannot boot without its device tree: a tree that could not be
    // written fails the kernel partition, although its body is in place.
    // The line names the tree, whose own write reported only its block.
    if (DtbRetVal < 0) {
        JorvNonOS_UartPrintf("\r\nDTB program failed. <block %d>", DtbBlk);
        RetVal = -1;
    }
    if (RetVal >= 0) {
        RetVal = NandRecordImage(PartID, pHeader);
    }

    if (PartID == kIdSystem || PartID == kIdKernel) {
        JorvFWPROG_EraseNandPart(kIdHibernation);
    }
    return RetVal;
}

// Erases a partition (or with id 15 the whole device) over the block range
// the meta record on flash gives, passing over factory-bad blocks, then
// invalidates the partition's table entry. Returns 0 when every block went
// through, else the code of the first failure.
int JorvFWPROG_EraseNandPart(int PartID)
{
    JorvNonOS_UartPrintf("\r\nerase %s ...", JorvNAND_PartitionName[PartID]);

    alignas(32) JORV_NAND_PART_META_s Meta;
    int RetVal = JorvNonOS_NandGetMeta(&Meta);
    if (RetVal < 0) {
        return RetVal;
    }

    const UINT32 TotalBlocks = JorvRTSL_NandGetDev()->DevLogicInfo.TotalBlocks;
    UINT32 FirstBlk;
    UINT32 EndBlk;
    if (PartID == kIdAll) {
        FirstBlk = 0;
        EndBlk = TotalBlocks;
    } else {
        FirstBlk = Meta.PartInfo[PartID].StartBlk;
        EndBlk = FirstBlk + Meta.PartInfo[PartID].NumBlks;
        // The meta record carries no check of its own: never erase past
        // the device's last block, and treat a range that wraps as empty.
        if (EndBlk > TotalBlocks) {
            EndBlk = TotalBlocks;
        }
        if (EndBlk < FirstBlk) {
            EndBlk = FirstBlk;
        }
    }

    // The outcome is the first failed erase's code, else 0: a factory-bad
    // block passed over is no failure of the erase.
    for (UINT32 Block = FirstBlk; Block < EndBlk; Block++) {
        int State = JorvNonOS_NandBbtIsBadBlock(Block);
        if ((State & NAND_BLOCK_INITIAL_BAD) != 0) {
            JorvNonOS_NandOutputBadBlock(Block, State);
            continue;
        }
        int EraseRet = JorvNonOS_NandErase(Block);
        if (EraseRet < 0) {
            JorvNonOS_UartPrintf(" failed! <block %d>", Block);
            if (RetVal >= 0) {
                RetVal = EraseRet;
            }
        }
    }

    if (RetVal == 0 && PartID != kIdAll && PartID != kIdPartTable) {
        alignas(32) JORV_NAND_PART_TABLE_s Ptb;
        if (JorvNonOS_NandGetPartTable(&Ptb) < 0) {
            JorvNonOS_UartPrintf("Can't get ptb, erase it");
        }
        memset(&Ptb.Part[PartID], 0xFF, sizeof(Ptb.Part[PartID]));
        RetVal = JorvNonOS_NandSetPartTable(&Ptb);
        if (RetVal < 0) {
            JorvNonOS_UartPrintf("Unable to update PTB!");
            return RetVal;
        }
    }
    if (RetVal >= 0 && JorvNAND_FwPartInfo.NumBlks[kIdBootstrap] != 0) {
        JorvNonOS_UartPrintf("Done");
    }
    return RetVal;
}
