// Flash DMA engine at 0xE0012000 (descriptor mode): register block, the
// 24-byte descriptor it reads from memory, the FIFO data port address and
// the start of a descriptor-mode transfer.
#ifndef JORV_CSL_DMA_H
#define JORV_CSL_DMA_H

#include "JorvTypes.h"

// Describes the flash DMA engine's registers and memory descriptors as C types, so code reaches
// hardware fields by name through one fixed pointer. Each register type overlays a raw word with
// its bit-fields, which lets a value be built in a local copy and stored through Data in a single
// write. For a transfer, the caller fills a main and a spare descriptor that name the FIFO port as
// the flash side, then hands both to the start routine. That routine clears both statuses, loads
// the descriptor addresses and writes the main control word last, so the engine never starts on
// old addresses.
typedef union {
    UINT32 Data;
    struct {
        UINT32 Count    : 22;           // [21:0]
        UINT32 Reserved : 10;
    } Bits;
} JORV_DMA_SPARE_COUNT_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 SrcAddr  : 22;           // [21:0]
        UINT32 Reserved : 10;
    } Bits;
} JORV_DMA_SPARE_SRC_ADDR_REG_u;

// The Desc-prefixed flags fill the top five bits: DescDmaDone alone reads as 0x08000000, and the
// three Desc error flags together form the mask 0xE0000000.
typedef union {
    UINT32 Data;
    struct {
        UINT32 Count             : 22;  // [21:0]
        UINT32 DmaDone           : 1;   // [22]
        UINT32 AddrError         : 1;   // [23]
        UINT32 BusReadWriteError : 1;   // [24]
        UINT32 BusError          : 1;   // [25]
        UINT32 MemError          : 1;   // [26]
        UINT32 DescDmaDone       : 1;   // [27]
        UINT32 DescChainDone     : 1;   // [28]
        UINT32 DescAddrError     : 1;   // [29]
        UINT32 DescDmaError      : 1;   // [30]
        UINT32 DescMemError      : 1;   // [31]
    } Bits;
} JORV_DMA_MAIN_STATUS_REG_u;

// Matches the main status except for bit 24, which is reserved here, so a mask containing
// 0x01000000 has a meaning only on the main channel.
typedef union {
    UINT32 Data;
    struct {
        UINT32 Count         : 22;      // [21:0]
        UINT32 DmaDone       : 1;       // [22]
        UINT32 AddrError     : 1;       // [23]
        UINT32 Reserved      : 1;       // [24]
        UINT32 BusError      : 1;       // [25]
        UINT32 MemError      : 1;       // [26]
        UINT32 DescDmaDone   : 1;       // [27]
        UINT32 DescChainDone : 1;       // [28]
        UINT32 DescAddrError : 1;       // [29]
        UINT32 DescDmaError  : 1;       // [30]
        UINT32 DescMemError  : 1;       // [31]
    } Bits;
} JORV_DMA_SPARE_STATUS_REG_u;

// A descriptor-mode start sets just DescMode and Enable, giving 0xC0000000; direction and bus
// sizes come from each descriptor's own control word. The bit positions differ between the two
// words (ReadMem is bit 28 here, bit 22 there), so a value built for one cannot be reused for the
// other.
typedef union {
    UINT32 Data;
    struct {
        UINT32 Count        : 22;       // [21:0]
        UINT32 BusDataSize  : 2;        // [23:22]
        UINT32 BusBlockSize : 3;        // [26:24]
        UINT32 NoBusAddrInc : 1;        // [27]
        UINT32 ReadMem      : 1;        // [28]
        UINT32 WriteMem     : 1;        // [29]
        UINT32 DescMode     : 1;        // [30]
        UINT32 Enable       : 1;        // [31]
    } Bits;
} JORV_DMA_CTRL_REG_u;

// The start routine does not write this register, so a transfer runs with whatever it already
// holds. Each jump size is limited to 0-15.
typedef union {
    UINT32 Data;
    struct {
        UINT32 SpareJumpSize : 4;       // [3:0]
        UINT32 MainJumpSize  : 4;       // [7:4]
        UINT32 Reserved      : 23;      // [30:8]
        UINT32 DsmEnable     : 1;       // [31]
    } Bits;
} JORV_DMA_DSM_CTRL_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 Channel0 : 1;            // [0] the flash DMA's done bit
        UINT32 Channel1 : 1;
        UINT32 Channel2 : 1;
        UINT32 Channel3 : 1;
        UINT32 Channel4 : 1;
        UINT32 Channel5 : 1;
        UINT32 Channel6 : 1;
        UINT32 Channel7 : 1;
        UINT32 Reserved : 24;
    } Bits;
} JORV_DMA_IRQ_STATUS_REG_u;

// The bit-fields must add up to exactly 32 bits: one bit more would grow the union to two words
// and shift every register behind it.
static_assert(sizeof(JORV_DMA_MAIN_STATUS_REG_u) == 4, "main channel status");
static_assert(sizeof(JORV_DMA_SPARE_STATUS_REG_u) == 4, "spare channel status");
static_assert(sizeof(JORV_DMA_CTRL_REG_u) == 4, "main channel control");
static_assert(sizeof(JORV_DMA_IRQ_STATUS_REG_u) == 4, "IrqStatus");

// Starts with a count where the main block starts with its control word, so the two blocks are not
// interchangeable; only Dest and Status share offsets.
typedef struct {
    volatile JORV_DMA_SPARE_COUNT_REG_u    Count;   // +0x0
    volatile JORV_DMA_SPARE_SRC_ADDR_REG_u Src;     // +0x4
    volatile UINT32                        Dest;    // +0x8
    volatile JORV_DMA_SPARE_STATUS_REG_u   Status;  // +0xC
} JORV_DMA_SPARE_REG_s;

typedef struct {
    volatile JORV_DMA_CTRL_REG_u        Ctrl;       // +0x0
    volatile UINT32                     Src;        // +0x4
    volatile UINT32                     Dest;       // +0x8
    volatile JORV_DMA_MAIN_STATUS_REG_u Status;     // +0xC
} JORV_DMA_MAIN_REG_s;

// The reserved arrays count words, not bytes: 128 words put Spare at 0x200, and 28 words after its
// end at 0x210 put SpareDesc at 0x280.
typedef struct {
    volatile UINT32                    Reserved0[128];  // 0x000-0x1FC
    JORV_DMA_SPARE_REG_s               Spare;           // 0x200-0x20C
    volatile UINT32                    Reserved1[28];   // 0x210-0x27C
    volatile UINT32                    SpareDesc;       // 0x280
    volatile UINT32                    Reserved2[31];   // 0x284-0x2FC
    JORV_DMA_MAIN_REG_s                Main;            // 0x300-0x30C
    volatile UINT32                    Reserved3[28];   // 0x310-0x37C
    volatile UINT32                    MainDesc;        // 0x380
    volatile UINT32                    Reserved4[7];    // 0x384-0x39C
    volatile JORV_DMA_DSM_CTRL_REG_u   DsmCtrl;         // 0x3A0
    volatile UINT32                    Reserved5[19];   // 0x3A4-0x3EC
    volatile JORV_DMA_IRQ_STATUS_REG_u IrqStatus;       // 0x3F0
} JORV_FDMA_REG_s;
static_assert(offsetof(JORV_FDMA_REG_s, Spare.Status) == 0x20C, "FDMA Spare.Status");
static_assert(offsetof(JORV_FDMA_REG_s, SpareDesc) == 0x280, "FDMA SpareDesc");
static_assert(offsetof(JORV_FDMA_REG_s, Main.Ctrl) == 0x300, "FDMA Main.Ctrl");
static_assert(offsetof(JORV_FDMA_REG_s, Main.Status) == 0x30C, "FDMA Main.Status");
static_assert(offsetof(JORV_FDMA_REG_s, MainDesc) == 0x380, "FDMA MainDesc");
static_assert(offsetof(JORV_FDMA_REG_s, DsmCtrl) == 0x3A0, "FDMA DsmCtrl");
static_assert(offsetof(JORV_FDMA_REG_s, IrqStatus) == 0x3F0, "FDMA IrqStatus");
// 1012 is 0x3F4, the last register at 0x3F0 plus its four bytes.
static_assert(sizeof(JORV_FDMA_REG_s) == 1012, "flash DMA register block");

#define JORV_FDMA_BASE      0xE0012000u
#define JORV_FDMA_FIFO_BASE 0xE0000000u

// The volatile members keep the compiler from dropping or reordering register accesses, which the
// start sequence relies on.
static JORV_FDMA_REG_s *const _pJorvFDMA_Reg = (JORV_FDMA_REG_s *)JORV_FDMA_BASE;

// Control word of a descriptor.
typedef union {
    UINT32 Data;
    struct {
        UINT32 StopOnError  : 1;        // [0]
        UINT32 IrqOnError   : 1;        // [1]
        UINT32 IrqOnDone    : 1;        // [2]
        UINT32 Reserved0    : 13;       // [15:3]
        UINT32 BusBlockSize : 3;        // [18:16]
        UINT32 BusDataSize  : 2;        // [20:19]
        UINT32 NoBusAddrInc : 1;        // [21]  the FIFO side stays put
        // Exactly one direction bit belongs in a descriptor. With NoBusAddrInc and EndOfChain, a
        // program gives 0x01600000 and a read 0x01A00000, before sizes and interrupt bits.
        UINT32 ReadMem      : 1;        // [22]  the engine reads memory (program)
        UINT32 WriteMem     : 1;        // [23]  the engine writes memory (read)
        UINT32 EndOfChain   : 1;        // [24]
        UINT32 Reserved1    : 7;        // [31:25]
    } Bits;
} JORV_DMA_DESC_CTRL_s;
static_assert(sizeof(JORV_DMA_DESC_CTRL_s) == 4, "descriptor control word");

// A descriptor as the engine reads it from memory; every address physical.
typedef struct {
    // For a program the source is the memory buffer and the destination the FIFO port; for a read
    // they swap.
    UINT32               pSrcAddr;
    UINT32               pDestAddr;
    UINT32               pNextDesc;     // 0: no chain
    // The engine changes the word at this address without the compiler knowing, so polling it
    // needs a volatile access.
    UINT32               pStatus;       // where the engine writes this descriptor's status
    UINT32               DataSize;      // bytes
    JORV_DMA_DESC_CTRL_s Ctrl;
} JORV_DMA_DESC_s;
// The engine finds fields by offset alone, so moving one would make it take an address for a size
// or a control word.
static_assert(offsetof(JORV_DMA_DESC_s, pStatus) == 12, "descriptor pStatus");
static_assert(offsetof(JORV_DMA_DESC_s, DataSize) == 16, "descriptor DataSize");
static_assert(offsetof(JORV_DMA_DESC_s, Ctrl) == 20, "descriptor Ctrl");
static_assert(sizeof(JORV_DMA_DESC_s) == 24, "DMA descriptor");

// The flash side of every descriptor: the FIFO data port.
JORV_EXTERN_C UINT32 JorvCSL_FDmaGetFiFoBase(void);
// Clears both channel statuses, loads the two descriptor addresses (physical)
// and starts the main channel in descriptor mode.
JORV_EXTERN_C void JorvCSL_FDmaDescReqDsm(JORV_DMA_DESC_s *pMainDmaReq, JORV_DMA_DESC_s *pSpareDmaReq);

#endif
