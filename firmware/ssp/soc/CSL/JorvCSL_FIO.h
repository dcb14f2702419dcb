// Flash I/O controller at 0xE0001000: register block, the flash I/O DMA
// control words and the decoding of its DMA status and ECC report. The NAND
// controller block follows at 0xE0001100 (JorvCSL_NAND.h).
#ifndef JORV_CSL_FIO_H
#define JORV_CSL_FIO_H

#include "JorvTypes.h"

typedef union {
    UINT32 Data;
    struct {
        UINT32 Reserved        : 1;     // [0]
        UINT32 RandomReadMode  : 1;     // [1]
        UINT32 EccEnable       : 1;     // [2]
        UINT32 StopOnError     : 1;     // [3]
        UINT32 SpareReadEnable : 1;     // [4]
        UINT32 Bch8Bits        : 1;     // [5]
        UINT32 BchEnable       : 1;     // [6]
        UINT32 Reserved1       : 1;     // [7]
        UINT32 SDPresent       : 1;     // [8]
        UINT32 Reserved2       : 7;     // [15:9]
        UINT32 DmaRequest      : 1;     // [16]
        UINT32 DmaAck          : 1;     // [17]
        UINT32 Reserved3       : 14;    // [31:18]
    } Bits;
} JORV_FIO_CTRL_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 FlashCmdDoneInt : 1;     // [0]
        UINT32 Reserved        : 31;
    } Bits;
} JORV_FIO_STATUS_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 TxByteCount    : 22;     // [21:0]  bytes of the transfer
        UINT32 BusXfrSize     : 2;      // [23:22] 2: 4 bytes, 3: 8 bytes
        UINT32 BurstBlockSize : 4;      // [27:24] 1: 16 bytes, 6: 512 bytes
        UINT32 MemTarget      : 2;      // [29:28]
        UINT32 ReadMem        : 1;      // [30]    1: memory to flash (program)
        UINT32 DmaEnable      : 1;      // [31]    the write starts the transfer
    } Bits;
} JORV_FIO_DMA_CTRL_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 XfrByteCount : 22;       // [21:0]
        UINT32 Reserved     : 2;        // [23:22]
        UINT32 DmaDone      : 1;        // [24]
        UINT32 AddrError    : 1;        // [25]
        UINT32 ReadError    : 1;        // [26]
        UINT32 Reserved1    : 5;        // [31:27]
    } Bits;
} JORV_FIO_DMA_STATUS_REG_u;

// Descriptor-mode control; the flash DMA engine has a register of the same
// layout. The jump sizes are base-2 logarithms of the per-sector steps.
typedef union {
    UINT32 Data;
    struct {
        UINT32 SpareJumpSize : 4;       // [3:0]   4: 16 spare bytes, 5: 32
        UINT32 MainJumpSize  : 4;       // [7:4]   9: 512-byte sectors
        UINT32 Reserved      : 23;      // [30:8]
        UINT32 DsmEnable     : 1;       // [31]
    } Bits;
} JORV_FIO_DSM_CTRL_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 EccRptBlock  : 15;       // [14:0]
        UINT32 Reserved     : 15;       // [29:15]
        UINT32 EccFailed    : 1;        // [30]
        UINT32 EccCorrected : 1;        // [31]
    } Bits;
} JORV_FIO_ECC_REPORT_REG_u;

static_assert(sizeof(JORV_FIO_CTRL_REG_u) == 4, "FioCtrl");
static_assert(sizeof(JORV_FIO_DMA_CTRL_REG_u) == 4, "DmaCtrl");
static_assert(sizeof(JORV_FIO_DMA_STATUS_REG_u) == 4, "DmaStatus");
static_assert(sizeof(JORV_FIO_DSM_CTRL_REG_u) == 4, "DsmCtrl");
static_assert(sizeof(JORV_FIO_ECC_REPORT_REG_u) == 4, "EccRpt");

typedef struct {
    volatile JORV_FIO_CTRL_REG_u       FioCtrl;       // 0x00
    volatile JORV_FIO_STATUS_REG_u     FioStatus;     // 0x04
    volatile UINT32                    Reserved[30];  // 0x08-0x7C
    volatile JORV_FIO_DMA_CTRL_REG_u   DmaCtrl;       // 0x80
    volatile UINT32                    DmaAddr;       // 0x84
    volatile UINT32                    Reserved1;     // 0x88
    volatile JORV_FIO_DMA_STATUS_REG_u DmaStatus;     // 0x8C
    volatile UINT32                    Reserved2[4];  // 0x90-0x9C
    volatile JORV_FIO_DSM_CTRL_REG_u   DsmCtrl;       // 0xA0
    volatile JORV_FIO_ECC_REPORT_REG_u EccRpt;        // 0xA4
} JORV_FIO_REG_s;
static_assert(offsetof(JORV_FIO_REG_s, FioStatus) == 0x04, "FIO FioStatus");
static_assert(offsetof(JORV_FIO_REG_s, DmaCtrl) == 0x80, "FIO DmaCtrl");
static_assert(offsetof(JORV_FIO_REG_s, DmaAddr) == 0x84, "FIO DmaAddr");
static_assert(offsetof(JORV_FIO_REG_s, DmaStatus) == 0x8C, "FIO DmaStatus");
static_assert(offsetof(JORV_FIO_REG_s, DsmCtrl) == 0xA0, "FIO DsmCtrl");
static_assert(offsetof(JORV_FIO_REG_s, EccRpt) == 0xA4, "FIO EccRpt");
static_assert(sizeof(JORV_FIO_REG_s) == 168, "flash I/O register block");

#define JORV_FIO_BASE 0xE0001000u

static JORV_FIO_REG_s *const pJorvFIO_Reg = (JORV_FIO_REG_s *)JORV_FIO_BASE;

// Descriptor-mode transfer of MainLen + SpareLen bytes at flash byte address
// Addr: writes DmaAddr, then the DmaCtrl word that starts the flash I/O DMA.
// ReadMem not 0: memory to flash (a program).
JORV_EXTERN_C void JorvCSL_FioDmaDsmSetup(UINT32 ReadMem, UINT32 Addr, UINT32 MainLen,
                                          UINT32 SpareLen);
// Plain-mode transfer of Len bytes: DmaAddr, then the DmaCtrl word.
JORV_EXTERN_C void JorvCSL_FioDmaSetup(UINT32 ReadMem, UINT32 Addr, UINT32 Len);
// -1 read error, -2 address error, 0 otherwise.
JORV_EXTERN_C int JorvCSL_FioDmaParseStatus(JORV_FIO_DMA_STATUS_REG_u *pFioDmaStatus);
// -2 uncorrectable, -1 corrected, 0 clean.
JORV_EXTERN_C int JorvCSL_FioParseEccRpt(JORV_FIO_ECC_REPORT_REG_u *pEccRpt);

#endif
