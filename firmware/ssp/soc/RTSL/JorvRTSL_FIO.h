// Flash I/O run-time layer: the flash I/O control record, the page transfer
// setups, the bounce buffer and its aligned copies, the captures and the
// ECC decision, and the bring-up steps of the flash I/O controller.
#ifndef JORV_RTSL_FIO_H
#define JORV_RTSL_FIO_H

#include "JorvRTSL_NAND.h"
#include "JorvTypes.h"

typedef struct {
    UINT32           FlagID;     // not used
    JORV_NAND_HOST_s NandHost;   // the one NAND host
    JORV_FLASH_TX_s  FlashTx;    // the transfer in progress
} JORV_RTSL_FIO_CTRL_s;
static_assert(offsetof(JORV_RTSL_FIO_CTRL_s, NandHost) == 8, "control NandHost");
static_assert(offsetof(JORV_RTSL_FIO_CTRL_s, FlashTx) == 464, "control FlashTx");
static_assert(sizeof(JORV_RTSL_FIO_CTRL_s) == 528, "flash I/O control record");

JORV_EXTERN_C JORV_RTSL_FIO_CTRL_s g_JorvRTSL_FioCtrl;

// The bounce buffer: main data at offset 0 (at most 128 KiB), spare data at
// offset 0x20000 (the rest).
#define JORV_FIO_BUF_SIZE         0x80000u
#define JORV_FIO_BUF_SPARE_OFFSET 0x20000u

// Start a descriptor-mode transfer of whole pages, main and spare; a half of
// length 0 comes from (0xFF for a program) or goes to the bounce buffer.
JORV_EXTERN_C void JorvRTSL_FioDmaSetupDev2MemDsm(JORV_FLASH_TX_s *pFlashTx);
JORV_EXTERN_C void JorvRTSL_FioDmaSetupMem2DevDsm(JORV_FLASH_TX_s *pFlashTx);
// Plain mode: one buffer, no descriptors.
JORV_EXTERN_C void JorvRTSL_FioDmaSetupDev2Mem(JORV_FLASH_TX_s *pFlashTx);
JORV_EXTERN_C void JorvRTSL_FioDmaSetupMem2Dev(JORV_FLASH_TX_s *pFlashTx);

// Captures (neither waits): the ECC report into FlashTx.EccRpt, the DMA
// status into FlashTx.FioDmaStatus; each register is cleared after.
JORV_EXTERN_C void JorvRTSL_FioWaitCmdInt(void);
JORV_EXTERN_C void JorvRTSL_FioWaitDmaInt(void);
// Decoders of the captured words.
JORV_EXTERN_C int JorvRTSL_FioDmaParseStatus(void);
// 0 for a clean or corrected transfer and for an uncorrectable one whose
// spare data show an erased page; -2 otherwise.
JORV_EXTERN_C int JorvRTSL_FioParseEccRpt(JORV_NAND_DEV_s *pDev, UINT8 *pSpare, UINT32 Pages);

JORV_EXTERN_C void *JorvRTSL_FioGetBuf(void);
// Copies between the bounce buffer (8-byte aligned side) and a buffer of
// any alignment.
JORV_EXTERN_C void JorvRTSL_FioMemcpyFromAlign(void *pDst, void *pSrc, UINT32 Len);
JORV_EXTERN_C void JorvRTSL_FioMemcpyToAlign(void *pDst, void *pSrc, UINT32 Len);

// Bring-up: soft reset of the flash, CF and flash I/O blocks; leaving
// random-read mode.
JORV_EXTERN_C void JorvRTSL_FioResetAll(void);
JORV_EXTERN_C void JorvRTSL_FioExitRandomMode(void);

#endif
