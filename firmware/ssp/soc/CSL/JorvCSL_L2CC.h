// Outer (L2) cache controller at 0xF0002000, an L2C-310: the registers of
// its maintenance interface. 32-byte lines, 16 ways.
#ifndef JORV_CSL_L2CC_H
#define JORV_CSL_L2CC_H

#include "JorvTypes.h"

typedef union {
    UINT32 Data;
    struct {
        UINT32 Enable   : 1;        // [0] any non-zero word: the outer cache is on
        UINT32 Reserved : 31;
    } Bits;
} JORV_L2CC_CTRL_REG_u;

typedef struct {
    volatile UINT32               Reserved0[64];    // 0x000-0x0FC
    volatile JORV_L2CC_CTRL_REG_u Control;          // 0x100
    volatile UINT32               Reserved1[395];   // 0x104-0x72C
    volatile UINT32               CacheSync;        // 0x730 written 1 after a batch of line operations
    volatile UINT32               Reserved2[15];    // 0x734-0x76C
    volatile UINT32               InvLinePA;        // 0x770 invalidate the line at a physical address
    volatile UINT32               Reserved3[2];     // 0x774-0x778
    volatile UINT32               InvWay;           // 0x77C one bit per way; reads 0 when done
    volatile UINT32               Reserved4[12];    // 0x780-0x7AC
    volatile UINT32               CleanLinePA;      // 0x7B0 clean the line at a physical address
    volatile UINT32               Reserved5[15];    // 0x7B4-0x7EC
    volatile UINT32               CleanInvLinePA;   // 0x7F0 clean and invalidate the line
} JORV_L2CC_REG_s;
static_assert(offsetof(JORV_L2CC_REG_s, Control) == 0x100, "L2CC Control");
static_assert(offsetof(JORV_L2CC_REG_s, CacheSync) == 0x730, "L2CC CacheSync");
static_assert(offsetof(JORV_L2CC_REG_s, InvLinePA) == 0x770, "L2CC InvLinePA");
static_assert(offsetof(JORV_L2CC_REG_s, InvWay) == 0x77C, "L2CC InvWay");
static_assert(offsetof(JORV_L2CC_REG_s, CleanLinePA) == 0x7B0, "L2CC CleanLinePA");
static_assert(offsetof(JORV_L2CC_REG_s, CleanInvLinePA) == 0x7F0, "L2CC CleanInvLinePA");
static_assert(sizeof(JORV_L2CC_REG_s) == 0x7F4, "L2CC register block");

#define JORV_L2CC_ALL_WAYS 0xFFFFu

static JORV_L2CC_REG_s *const _pJorvL2CC_Reg = (JORV_L2CC_REG_s *)0xF0002000u;

#endif
