// The programmer's main flow: bring the chip up, initialise the NAND part,
// erase it, program every embedded image into its partition, print the
// report, leave the result record for the host and jump to address 0.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "JorvBSP_GpioPinTable.h"
#include "JorvFWPROG.h"
#include "JorvFwImages.h"
#include "JorvNAND_PartitionTable.h"
#include "JorvNonOS_NAND.h"
#include "JorvNonOS_NandBBT.h"
#include "JorvNonOS_UART.h"
#include "JorvRTSL_Cache.h"
#include "JorvRTSL_FIO.h"
#include "JorvRTSL_GPIO.h"
#include "JorvRTSL_I2S.h"
#include "JorvRTSL_NAND.h"
#include "JorvRTSL_PLL.h"

#define MEMFWPROG_DASHES "----------------------------------------------------------------"
static_assert(sizeof(MEMFWPROG_DASHES) == 65, "64 dashes");

#define MEMFWPROG_LOGO                               \
    "\r\n" MEMFWPROG_DASHES "\r\n"                   \
    " NAND Flash Programming Utility"                \
    "\r\n"                                           \
    " fwprog: open NAND firmware programmer project" \
    "\r\n" MEMFWPROG_DASHES "\r\n"

#define FWPROG_RESULT_MAGIC 0xB0329AC3u

static constexpr int kImageIds = 10;   // partition ids that may carry an image
static constexpr int kPartitions = 15;

// The record the host reads from the result area.
typedef struct {
    UINT32 Magic;
    UINT32 BadBlockInfo;        // bit n: id n ended with -6
    UINT32 Flag[kPartitions];   // abs(code) in bits 24-31, slot length in 0-23
} JORV_FWPROG_RESULT_s;
static_assert(sizeof(JORV_FWPROG_RESULT_s) == 68, "result record");
static_assert(offsetof(JORV_FWPROG_RESULT_s, BadBlockInfo) == 4, "result BadBlockInfo");
static_assert(offsetof(JORV_FWPROG_RESULT_s, Flag) == 8, "result Flag");

JORV_EXTERN_C UINT8 __memfwprog_result[];

// Leaves the program: a plain branch to address 0 in ARM state.
[[noreturn]] static void JumpToAddressZero(void)
{
    asm volatile("mov r0, #0\n\tbx r0" ::: "memory");
    __builtin_unreachable();
}

// Erases every block of the device. Blocks the bad block table holds as
// factory-bad are passed over, so the maker's bad-block marks survive.
// (Kept out of line under its own name: the benchmark times it.)
JORV_EXTERN_C __attribute__((noinline)) void JorvNonOS_NandForceEraseAll(void);
void JorvNonOS_NandForceEraseAll(void)
{
    UINT32 NumBlks = JorvRTSL_NandGetHost()->Device.DevLogicInfo.TotalBlocks;
    for (UINT32 Block = 0; Block < NumBlks; Block++) {
        int State = JorvNonOS_NandBbtIsBadBlock(Block);
        if ((State & NAND_BLOCK_INITIAL_BAD) != 0) {
            JorvNonOS_NandOutputBadBlock(Block, State);
            continue;
        }
        if (JorvNonOS_NandErase(Block) < 0) {
            JorvNonOS_UartPrintf("\r\nErase failed!! (%d)", Block);
        }
    }
    JorvNonOS_UartPrintf("\r\nErase done!!");
}

static void OutputHeader(const JORV_IMG_HEADER *pHeader, UINT32)
{
    char PrintBuf[64];
    snprintf(PrintBuf, sizeof(PrintBuf), "\r\tCrc32  :\t0x%x\n", (unsigned)pHeader->Crc32);
    JorvNonOS_UartPrintf(PrintBuf, sizeof(PrintBuf));
    snprintf(PrintBuf, sizeof(PrintBuf), "\r\tVersion:\t%d.%d.%d\n",
             (int)(pHeader->VerNum >> 24), (int)((pHeader->VerNum >> 16) & 0xFF),
             (int)(pHeader->VerNum & 0xFFFF));
    JorvNonOS_UartPrintf(PrintBuf, sizeof(PrintBuf));
    snprintf(PrintBuf, sizeof(PrintBuf), "\r\tVerDate:\t%d/%d/%d\n", (int)(pHeader->VerDate >> 16),
             (int)((pHeader->VerDate >> 8) & 0xFF), (int)(pHeader->VerDate & 0xFF));
    JorvNonOS_UartPrintf(PrintBuf, sizeof(PrintBuf));
    snprintf(PrintBuf, sizeof(PrintBuf), "\r\tImgLen :\t%d\n", (int)pHeader->ImgLen);
    JorvNonOS_UartPrintf(PrintBuf, sizeof(PrintBuf));
    snprintf(PrintBuf, sizeof(PrintBuf), "\r\tMemAddr:\t0x%x\n", (unsigned)pHeader->MemAddr);
    JorvNonOS_UartPrintf(PrintBuf, sizeof(PrintBuf));
    snprintf(PrintBuf, sizeof(PrintBuf), "\r\tFlag   :\t0x%x\n", (unsigned)(pHeader->Flag & 0xF));
    JorvNonOS_UartPrintf(PrintBuf, sizeof(PrintBuf));
    snprintf(PrintBuf, sizeof(PrintBuf), "\r\tMagic  :\t0x%x\n", (unsigned)pHeader->Magic);
    JorvNonOS_UartPrintf(PrintBuf, sizeof(PrintBuf));
}

static int JorvFWPROG_ProgPart(int PartID, UINT8 *pImage, UINT32 Len)
{
    return JorvFWPROG_NandPart(PartID, pImage, Len);
}

static void OutputFailure(int ErrCode)
{
    if (ErrCode < 0) {
        JorvNonOS_UartPrintf("\r\nfailed\n");
    } else {
        JorvNonOS_UartPrintf("\r\nprogram ok\n\n");
    }
}

static void OutputReport(const char *pName, int Flag)
{
    JorvNonOS_UartPrintf("\r%-26s:\t", pName);
    if (((UINT32)Flag >> 24) == 0) {
        JorvNonOS_UartPrintf("success\n");
    } else {
        JorvNonOS_UartPrintf("FAILED!\n");
    }
}

// Announces, prints and programs the image of one partition id, and folds
// the outcome into the result record.
static void ProgramImage(int PartID, const char *pAnnounce, UINT32 ImageStart, UINT32 PartLen,
                         JORV_FWPROG_RESULT_s *pResult)
{
    char PrintBuf[64];
    snprintf(PrintBuf, sizeof(PrintBuf), pAnnounce, JorvNAND_PartitionName[PartID]);
    JorvNonOS_UartPrintf(PrintBuf, sizeof(PrintBuf));
    OutputHeader((const JORV_IMG_HEADER *)ImageStart, PartLen);
    int Code = JorvFWPROG_ProgPart(PartID, (UINT8 *)ImageStart, PartLen);
    pResult->Flag[PartID] = (((UINT32)abs(Code) & 0xFFu) << 24) | (PartLen & 0x00FFFFFFu);
    OutputFailure(Code);
}

int main(void)
{
    UINT32 PartLen[kImageIds];
    UINT32 ImageStart[kImageIds];

    JorvRTSL_CacheInvalidateEntireDataCache();
    memset(PartLen, 0, sizeof(PartLen));
    memset(ImageStart, 0, sizeof(ImageStart));

    JorvRTSL_PllInit(24000000, nullptr);
    JorvRTSL_PllSetCoreClk(216000000);
    JorvRTSL_PllSetIdspClk(264000000);
    JorvRTSL_PllSetCortexClk(504000000);

    JorvRTSL_GpioInit(&GpioPinGrpConfig);

    JorvRTSL_I2sEnableFdma();
    JorvRTSL_FioResetAll();
    JorvRTSL_FioExitRandomMode();

    JorvNonOS_UartInit();
    JorvNonOS_UartPrintf("\x1b[4l");
    JorvNonOS_UartPrintf("\r\n");
    JorvNonOS_UartPrintf(MEMFWPROG_LOGO);

    // A bring-up that stopped, or a media layout that could not be made, has
    // printed why; the run goes on and ends with FAIL.
    int NandInitResult = JorvNonOS_NandInit(&JorvNAND_DevInfo);
    JorvNonOS_NandForceEraseAll();

    JORV_FWPROG_RESULT_s Result;
    memset(&Result, 0, sizeof(Result));
    Result.Magic = FWPROG_RESULT_MAGIC;

    // Image table: ids 1 and 9 never carry an image.
    const UINT32 *const pBegin[kImageIds] = {&begin_bst_image, nullptr, &begin_bld_image,
                                             &begin_pba_image, &begin_sys_image, &begin_dsp_image,
                                             &begin_rom_image, &begin_lnx_image, &begin_rfs_image,
                                             nullptr};
    const UINT32 *const pEnd[kImageIds] = {&end_bst_image, nullptr, &end_bld_image,
                                           &end_pba_image, &end_sys_image, &end_dsp_image,
                                           &end_rom_image, &end_lnx_image, &end_rfs_image,
                                           nullptr};
    for (int Id = 0; Id < kImageIds; Id++) {
        if (pBegin[Id] != nullptr) {
            ImageStart[Id] = *pBegin[Id];
            PartLen[Id] = *pEnd[Id] - *pBegin[Id];
        }
    }
    DtbImageBegin = begin_dtb_image;

    if (PartLen[0] != 0) {
        ProgramImage(0, "\r\n %s code found in firmware!\n", ImageStart[0], PartLen[0], &Result);
    }
    for (int Id = 2; Id < kImageIds; Id++) {
        if (PartLen[Id] != 0) {
            ProgramImage(Id, "\r %s code found in firmware!\n", ImageStart[Id], PartLen[Id],
                         &Result);
        }
    }

    JorvNonOS_UartPrintf("\r\n------ Report ------\r\n");
    int FwProgResult = NandInitResult < 0 ? -1 : 0;
    for (int Id = 0; Id < kImageIds - 1; Id++) {
        if (Id == 1 || PartLen[Id] == 0) {
            continue;
        }
        OutputReport(JorvNAND_PartitionName[Id], (int)Result.Flag[Id]);
        if ((Result.Flag[Id] >> 24) != 0) {
            FwProgResult = -1;
        }
    }
    if (FwProgResult == 0) {
        JorvNonOS_UartPrintf("\r\n\t- Program Terminated: SUCCESS -\r\n");
    } else {
        JorvNonOS_UartPrintf("\r\n\t- Program Terminated: FAIL -\r\n");
    }

    memcpy(__memfwprog_result, &Result, sizeof(Result));
    // The host reads the record from memory: push it out of the data cache.
    JorvRTSL_CacheCleanDataCacheRange(__memfwprog_result, sizeof(Result));

    JorvNonOS_UartPrintf("\r\n\t- Re-enter USB Download Mode to Verify (addr 0x0) -\r\n");
    JumpToAddressZero();
}
