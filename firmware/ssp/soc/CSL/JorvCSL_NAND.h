// NAND controller at 0xE0001100 (inside the flash I/O controller): register
// block, page format and the register recipe of each operation. The recipes
// only compose and write registers; waiting and judging is the caller's.
#ifndef JORV_CSL_NAND_H
#define JORV_CSL_NAND_H

#include "JorvTypes.h"

typedef union {
    UINT32 Data;
    struct {
        UINT32 DataBusWidth      : 2;   // [1:0]
        UINT32 ExternalBanks     : 2;   // [3:2]
        UINT32 FlashChipSize     : 3;   // [6:4]   chip size class
        UINT32 FlashDataBus      : 1;   // [7]
        UINT32 InterruptEnable   : 1;   // [8]
        UINT32 WriteProtect      : 1;   // [9]     0 for erase and program
        UINT32 WriteStatusUpdate : 1;   // [10]    1: device status lands in Status
        UINT32 Reserved          : 5;   // [15:11]
        UINT32 EccGenEnable      : 2;   // [17:16] plain-mode program
        UINT32 EccCheckEnable    : 2;   // [19:18] plain-mode read
        UINT32 CopyEnable        : 1;   // [20]
        UINT32 CopyConfirm       : 1;   // [21]
        UINT32 ReadConfirm       : 1;   // [22]
        UINT32 ReadIDFour        : 1;   // [23]
        UINT32 PageAddrThree     : 1;   // [24]
        UINT32 ColumnAddrTwo     : 1;   // [25]
        UINT32 SpareEnable       : 1;   // [26]
        UINT32 SpareAddr         : 1;   // [27]    plain mode: spare-only areas
        UINT32 AddressHi         : 2;   // [29:28] flash byte address bits 32-33
        UINT32 Reserved1         : 2;   // [31:30]
    } Bits;
} JORV_NAND_CTRL_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 Command : 4;             // [3:0]  reads 0 once the controller is idle
        UINT32 Address : 28;            // [31:4]
    } Bits;
} JORV_NAND_CMD_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 TDS  : 8;
        UINT32 TCS  : 8;
        UINT32 TAls : 8;
        UINT32 TCls : 8;
    } Bits;
} JORV_NAND_TIMING0_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 TDH  : 8;
        UINT32 TCH  : 8;
        UINT32 TAlh : 8;
        UINT32 TClh : 8;
    } Bits;
} JORV_NAND_TIMING1_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 TRR : 8;
        UINT32 TWB : 8;
        UINT32 TWH : 8;
        UINT32 TWP : 8;
    } Bits;
} JORV_NAND_TIMING2_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 TCeh : 8;
        UINT32 TRB  : 8;
        UINT32 TReh : 8;
        UINT32 TRP  : 8;
    } Bits;
} JORV_NAND_TIMING3_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 TIR     : 8;
        UINT32 TWhr    : 8;
        UINT32 TClr    : 8;
        UINT32 TRDelay : 8;
    } Bits;
} JORV_NAND_TIMING4_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 TAR      : 8;
        UINT32 TRhz     : 8;
        UINT32 TWW      : 8;
        UINT32 Reserved : 8;
    } Bits;
} JORV_NAND_TIMING5_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 Status0 : 8;             // the device's status byte
        UINT32 Status1 : 8;
        UINT32 Status2 : 8;
        UINT32 Status3 : 8;
    } Bits;
} JORV_NAND_STATUS_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 ID4      : 8;
        UINT32 ID3      : 8;
        UINT32 DeviceID : 8;
        UINT32 MakerID  : 8;            // the first ID byte
    } Bits;
} JORV_NAND_ID_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 Command   : 4;
        UINT32 Reserved  : 12;
        UINT32 Length    : 15;
        UINT32 Reserved1 : 1;
    } Bits;
} JORV_NAND_LENGTH_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 CmdDoneInt : 1;          // [0] cleared by writing 0
        UINT32 Reserved   : 31;
    } Bits;
} JORV_NAND_INT_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 ReadCmdWord2 : 8;
        UINT32 Reserved     : 8;
        UINT32 ReadCmdWord1 : 8;
        UINT32 Reserved1    : 8;
    } Bits;
} JORV_NAND_READ_CMD_WORD_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 ProgCmdWord2 : 8;
        UINT32 Reserved     : 8;
        UINT32 ProgCmdWord1 : 8;
        UINT32 Reserved1    : 8;
    } Bits;
} JORV_NAND_PROG_CMD_WORD_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 SpareDouble : 1;         // [0]     32 spare bytes per sector
        UINT32 Reserved    : 22;        // [22:1]
        UINT32 ReadIDFive  : 1;         // [23]
        UINT32 Reserved1   : 8;
    } Bits;
} JORV_NAND_EXT_CTRL_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 ID5      : 8;
        UINT32 Reserved : 24;
    } Bits;
} JORV_NAND_EXT_ID_REG_u;

static_assert(sizeof(JORV_NAND_CTRL_REG_u) == 4, "NAND Ctrl register");
static_assert(sizeof(JORV_NAND_CMD_REG_u) == 4, "NAND Command register");
static_assert(sizeof(JORV_NAND_TIMING0_REG_u) == 4 && sizeof(JORV_NAND_TIMING5_REG_u) == 4,
              "NAND timing registers");
static_assert(sizeof(JORV_NAND_STATUS_REG_u) == 4, "NAND Status register");
static_assert(sizeof(JORV_NAND_ID_REG_u) == 4, "NAND ID register");
static_assert(sizeof(JORV_NAND_INT_REG_u) == 4, "NAND Interrupt register");
static_assert(sizeof(JORV_NAND_EXT_CTRL_REG_u) == 4, "NAND ExtCtrl register");

typedef struct {
    volatile UINT32                        Reserved[8];  // 0x00-0x1C
    volatile JORV_NAND_CTRL_REG_u          Ctrl;         // 0x20
    volatile JORV_NAND_CMD_REG_u           Command;      // 0x24
    volatile JORV_NAND_TIMING0_REG_u       Timing0;      // 0x28
    volatile JORV_NAND_TIMING1_REG_u       Timing1;      // 0x2C
    volatile JORV_NAND_TIMING2_REG_u       Timing2;      // 0x30
    volatile JORV_NAND_TIMING3_REG_u       Timing3;      // 0x34
    volatile JORV_NAND_TIMING4_REG_u       Timing4;      // 0x38
    volatile JORV_NAND_TIMING5_REG_u       Timing5;      // 0x3C
    volatile JORV_NAND_STATUS_REG_u        Status;       // 0x40
    volatile JORV_NAND_ID_REG_u            ID;           // 0x44
    volatile UINT32                        CopyAddr;     // 0x48
    volatile JORV_NAND_LENGTH_REG_u        Length;       // 0x4C
    volatile JORV_NAND_INT_REG_u           Interrupt;    // 0x50
    volatile JORV_NAND_READ_CMD_WORD_REG_u RdCmdWord;    // 0x54
    volatile JORV_NAND_PROG_CMD_WORD_REG_u PgCmdWord;    // 0x58
    volatile JORV_NAND_EXT_CTRL_REG_u      ExtCtrl;      // 0x5C
    volatile JORV_NAND_EXT_ID_REG_u        ID5;          // 0x60
} JORV_NAND_REG_s;
static_assert(offsetof(JORV_NAND_REG_s, Ctrl) == 0x20, "NAND Ctrl");
static_assert(offsetof(JORV_NAND_REG_s, Command) == 0x24, "NAND Command");
static_assert(offsetof(JORV_NAND_REG_s, Timing0) == 0x28, "NAND Timing0");
static_assert(offsetof(JORV_NAND_REG_s, Timing5) == 0x3C, "NAND Timing5");
static_assert(offsetof(JORV_NAND_REG_s, Status) == 0x40, "NAND Status");
static_assert(offsetof(JORV_NAND_REG_s, ID) == 0x44, "NAND ID");
static_assert(offsetof(JORV_NAND_REG_s, Interrupt) == 0x50, "NAND Interrupt");
static_assert(offsetof(JORV_NAND_REG_s, ExtCtrl) == 0x5C, "NAND ExtCtrl");
static_assert(offsetof(JORV_NAND_REG_s, ID5) == 0x60, "NAND ID5");
static_assert(sizeof(JORV_NAND_REG_s) == 0x64, "NAND register block");

#define JORV_NAND_BASE 0xE0001100u

static JORV_NAND_REG_s *const pJorvNAND_Reg = (JORV_NAND_REG_s *)JORV_NAND_BASE;

// Command codes of the Command field.
#define JORV_NAND_CMD_RESET   2u
#define JORV_NAND_CMD_ERASE   9u
#define JORV_NAND_CMD_READ_ID 10u

// Flash areas: what a read or program moves and whether BCH is on.
typedef enum _JORV_NAND_AREA_e_ {
    NAND_AREA_MAIN           = 0,
    NAND_AREA_SPARE          = 1,
    NAND_AREA_MAIN_ECC       = 2,
    NAND_AREA_SPARE_ECC      = 3,
    NAND_AREA_MAIN_SPARE_ECC = 4,
} JORV_NAND_AREA_e;

// Page format: a main area of 512-byte sectors, then the spare area with one
// equal share per sector in sector order. A 16-byte share of a large-page
// device:
typedef struct {
    UINT8  BI;          // bad-block byte (first share of a page: the block's mark)
    UINT8  Rsv1;
    UINT8  Lsn[3];
    UINT8  Pub;
    UINT16 Rsv2;        // low byte: 0xFF in an erased page (the blank-page probe)
    UINT8  Ecc[3];
    UINT16 LsnEcc;
    UINT8  Rsv3[3];
} __attribute__((packed)) NAND_SPARE_LAYOUT_LARGE_s;
static_assert(offsetof(NAND_SPARE_LAYOUT_LARGE_s, Pub) == 5, "large spare Pub");
static_assert(offsetof(NAND_SPARE_LAYOUT_LARGE_s, Rsv2) == 6, "large spare Rsv2");
static_assert(offsetof(NAND_SPARE_LAYOUT_LARGE_s, Ecc) == 8, "large spare Ecc");
static_assert(offsetof(NAND_SPARE_LAYOUT_LARGE_s, LsnEcc) == 11, "large spare LsnEcc");
static_assert(offsetof(NAND_SPARE_LAYOUT_LARGE_s, Rsv3) == 13, "large spare Rsv3");
static_assert(sizeof(NAND_SPARE_LAYOUT_LARGE_s) == 16, "large-page spare share");

// The 16-byte spare area of a 512-byte-page device.
typedef struct {
    UINT8  Lsn[3];
    UINT16 Rsv1;
    UINT8  BI;          // bad-block byte
    UINT8  Ecc[3];
    UINT16 LsnEcc;
    UINT32 UspBlk;
    UINT8  Rsv2;
} __attribute__((packed)) NAND_SPARE_LAYOUT_SMALL_s;
static_assert(offsetof(NAND_SPARE_LAYOUT_SMALL_s, Rsv1) == 3, "small spare Rsv1");
static_assert(offsetof(NAND_SPARE_LAYOUT_SMALL_s, BI) == 5, "small spare BI");
static_assert(offsetof(NAND_SPARE_LAYOUT_SMALL_s, Ecc) == 6, "small spare Ecc");
static_assert(offsetof(NAND_SPARE_LAYOUT_SMALL_s, LsnEcc) == 9, "small spare LsnEcc");
static_assert(offsetof(NAND_SPARE_LAYOUT_SMALL_s, UspBlk) == 11, "small spare UspBlk");
static_assert(offsetof(NAND_SPARE_LAYOUT_SMALL_s, Rsv2) == 15, "small spare Rsv2");
static_assert(sizeof(NAND_SPARE_LAYOUT_SMALL_s) == 16, "small-page spare area");

// BCH on with the descriptor-mode jump sizes of the strength and spare size.
JORV_EXTERN_C void JorvCSL_NandEnableBch(UINT32 EccBits, UINT32 SpareSize);
// BCH and ECC off, spare reading on; descriptor mode stays as it was.
JORV_EXTERN_C void JorvCSL_NandDisableBch(void);
// Waits for command done, then clears it. No time-out.
JORV_EXTERN_C void JorvCSL_NandWaitInt(void);
JORV_EXTERN_C void JorvCSL_NandReset(void);
JORV_EXTERN_C void JorvCSL_NandReadID4Cmd(void);
JORV_EXTERN_C void JorvCSL_NandReadID5Cmd(void);
JORV_EXTERN_C UINT32 JorvCSL_NandReadID4Result(void);
// The whole Status register once the controller is idle.
JORV_EXTERN_C UINT32 JorvCSL_NandReadStatusResult(void);
JORV_EXTERN_C void JorvCSL_NandErase(UINT32 DefaultNandCtrl, UINT32 AddrHi, UINT32 Addr);
// Descriptor-mode page read and program: the flash I/O DMA start follows.
JORV_EXTERN_C void JorvCSL_NandReadDsm(UINT32 DefaultNandCtrl, UINT32 AddrHi, UINT32 Addr);
JORV_EXTERN_C void JorvCSL_NandProgramDsm(UINT32 DefaultNandCtrl, UINT32 AddrHi, UINT32 Addr);
// Plain-mode page read and program of one area.
JORV_EXTERN_C void JorvCSL_NandReadNormal(UINT32 DefaultNandCtrl, UINT32 AddrHi, UINT32 Addr,
                                          UINT32 Area);
JORV_EXTERN_C void JorvCSL_NandProgramNormal(UINT32 DefaultNandCtrl, UINT32 AddrHi, UINT32 Addr,
                                             UINT32 Area);
JORV_EXTERN_C void JorvCSL_NandSetTiming(UINT32 Timing0, UINT32 Timing1, UINT32 Timing2,
                                         UINT32 Timing3, UINT32 Timing4, UINT32 Timing5);

#endif
