// Bad block table: two bits per block in RAM, a main and a mirror copy on
// flash near the device end, each recognised by a pattern in the spare area
// of its page 0.
#ifndef JORV_NONOS_NAND_BBT_H
#define JORV_NONOS_NAND_BBT_H

#include "JorvTypes.h"

// Block states, the result of a query.
#define NAND_BLOCK_GOOD        0
#define NAND_BLOCK_INITIAL_BAD 1
#define NAND_BLOCK_LATE_BAD    2

// The RAM table holds this many blocks; the device may not have more.
#define NAND_BBT_MAX_BLOCKS 8192
#define NAND_BBT_SIZE       (NAND_BBT_MAX_BLOCKS / 4)

// A copy's descriptor; Block is NAND_BBT_NOT_LOCATED until the copy is found
// or written.
#define NAND_BBT_NOT_LOCATED 0xFFFFFFFFu

typedef struct {
    UINT32 Block;          // block holding the copy
    UINT8 PatternOffset;   // pattern position in the spare area of page 0
    UINT8 PatternLen;      // pattern length; 0 matches any spare area
    UINT8 MaxSearchBlks;   // blocks the search and the writer's choice consider
    UINT8 *pPattern;
} JORV_NAND_BBT_DESC_s;
static_assert(sizeof(JORV_NAND_BBT_DESC_s) == 12, "bad block table descriptor");
static_assert(offsetof(JORV_NAND_BBT_DESC_s, PatternOffset) == 4, "descriptor pattern offset");
static_assert(offsetof(JORV_NAND_BBT_DESC_s, pPattern) == 8, "descriptor pattern pointer");

// RAM table: block b in bits 2*(b%4) and 2*(b%4)+1 of byte b/4; 00 good,
// 11 factory bad, 01 (or 10) late-developed bad.
JORV_EXTERN_C UINT8 g_Bbt[NAND_BBT_SIZE];
// -1 until bring-up has established the table, 1 afterwards.
JORV_EXTERN_C int BBT_EXIST;
JORV_EXTERN_C JORV_NAND_BBT_DESC_s g_MainBbtDesc;
JORV_EXTERN_C JORV_NAND_BBT_DESC_s g_MirrBbtDesc;

// The state of a block (NAND_BLOCK_*): from the spare marks of its first four
// pages until the table is established, from the RAM table afterwards.
JORV_EXTERN_C int JorvNonOS_NandBbtIsBadBlock(UINT32 Block);
// With BadBlock not 0, records BadBlock bad (late-developed when bit 1 of Type
// is set, factory bad otherwise; an entry is never lowered); with BadBlock 0
// sets GoodBlock good. (0, 0, Type) with Type not 0 names block 0 as the bad
// one. Once established, rewrites the main and then the mirror copy, the
// mirror also when the main failed; returns 0 or the code of the first copy
// write that failed.
JORV_EXTERN_C int JorvNonOS_NandBbtUpdate(UINT32 BadBlock, UINT32 GoodBlock, UINT32 Type);
// Searches both copies, loads the RAM table from one or creates it from the
// spare marks, writes the missing copies; the table counts as established
// afterwards whatever the result (0 or the last negative code).
JORV_EXTERN_C int JorvNonOS_NandBbtExist(void);

#endif
