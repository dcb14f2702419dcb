// NAND flash services without an operating system: bring-up and media
// layout, block erase, page read and program by area, program-and-verify
// over a block range, and the bad-block line.
#ifndef JORV_NONOS_NAND_H
#define JORV_NONOS_NAND_H

#include "JorvTypes.h"
#include "JorvRTSL_NAND.h"

// Flash areas: what a read or program moves and whether ECC applies.
#define NAND_AREA_MAIN           0
#define NAND_AREA_SPARE          1
#define NAND_AREA_MAIN_ECC       2
#define NAND_AREA_SPARE_ECC      3
#define NAND_AREA_MAIN_SPARE_ECC 4

// Offset of the bad-block byte in a page's spare area: byte 0 of a large
// spare area, byte 5 of a 16-byte one; -1 for a spare size this system does
// not know.
static inline int JorvNonOS_NandBadBlockMarkOffset(UINT32 SpareSize)
{
    if (SpareSize == 64 || SpareSize == 128)
        return 0;
    if (SpareSize == 16)
        return 5;
    return -1;
}

// Progress of JorvNonOS_NandProgBlock in percent; the result is ignored.
typedef int (*JORV_NAND_PROGRESS_f)(int Percentage, void *pArg);

// Resets the device, reads its id, configures the device record and the
// controller from the description, establishes the bad block table and lays
// out the firmware and media partitions. 0; -1 when the bring-up stops: the
// device configuration or the controller initialisation fails, the device
// has more blocks than the bad block table holds, or the firmware partitions
// reach past its end (printed; no partition then has blocks and the device
// record offers none); -2 when a media partition that has a size could not
// be placed (printed; it is published without blocks).
JORV_EXTERN_C int JorvNonOS_NandInit(JORV_NAND_DEV_INFO_s *pNandDevInfo);
// READ ID into the device record (four bytes, or five once the description
// asks for them).
JORV_EXTERN_C void JorvNonOS_NandReadID(JORV_NAND_DEV_s *pDev);

// 0; -3 the device reports the erase failed; -6 not ready or write-protected
// (the device is reset then). A late-developed bad block that erases cleanly
// is good again; a factory-bad block stays factory bad.
JORV_EXTERN_C int JorvNonOS_NandErase(UINT32 Block);
// Pages pages of one block from StartPage; 0, or -1 on an ECC or DMA failure
// (printed). Buffers of any alignment.
JORV_EXTERN_C int JorvNonOS_NandRead(UINT32 Block, UINT32 StartPage, UINT32 Pages, UINT8 *pMain,
                                     UINT8 *pSpare, UINT32 Area);
// As the read; also -3 or -6 from the device status. An ECC or status failure
// marks the block bad.
JORV_EXTERN_C int JorvNonOS_NandProgram(UINT32 Block, UINT32 StartPage, UINT32 Pages,
                                        UINT8 *pMain, UINT8 *pSpare, UINT32 Area);
// Prints the line naming a bad block of the given state.
JORV_EXTERN_C void JorvNonOS_NandOutputBadBlock(UINT32 Block, int Type);
// Makes a block late-developed bad: 0x00 at the bad-block byte of pages 2
// and 3, then the table entry. 0 when the table now holds the block
// late-developed bad, negative otherwise (printed).
JORV_EXTERN_C int NandMarkBlock(UINT32 Block);

// Writes RawSize bytes into [StartBlk, StartBlk + NumBlks) with read-back of
// every page, skipping factory-bad blocks and moving a failed block's share to
// the next block; the blocks after the image are erased (one that fails is
// marked and does not change the result). Reads whole pages from pRaw, also
// past RawSize up to the next page end. 0 once the image is complete, else -1.
JORV_EXTERN_C int JorvNonOS_NandProgBlock(UINT8 *pRaw, UINT32 RawSize, UINT32 StartBlk,
                                          UINT32 NumBlks, JORV_NAND_PROGRESS_f OutputProgress,
                                          void *pArg);

#endif
