// Virtual-to-physical translation through the fixed memory map.
#ifndef JORV_RTSL_MMU_H
#define JORV_RTSL_MMU_H

#include "JorvTypes.h"

// Attributes of a map region (ARMv7 short-descriptor encoding).
typedef union {
    UINT32 Data;
    struct {
        UINT32 DescType  : 2;       // [1:0]
        UINT32 Buffered  : 1;       // [2]
        UINT32 Cached    : 1;       // [3]
        UINT32 ExeNever  : 1;       // [4]
        UINT32 Domain    : 4;       // [8:5]
        UINT32 AP        : 3;       // [11:9]
        UINT32 TEX       : 3;       // [14:12]
        UINT32 Reserved0 : 1;       // [15]
        UINT32 Shared    : 1;       // [16]
        UINT32 NotGlobal : 1;       // [17]
        UINT32 Reserved1 : 1;       // [18]
        UINT32 NonSecure : 1;       // [19]
        UINT32 Reserved2 : 12;      // [31:20]
    } Bits;
} JORV_MMU_MAP_ATTR_u;

// One region: [VirtAddr, VirtAddr + Size) maps to PhysAddr onwards.
typedef struct {
    UINT32              VirtAddr;
    UINT32              PhysAddr;
    UINT32              Size;       // bytes
    JORV_MMU_MAP_ATTR_u Attr;
} JORV_MMU_MAP_INFO_s;
static_assert(sizeof(JORV_MMU_MAP_INFO_s) == 16, "memory map entry");

// A map supplied at run time, searched after the fixed one when set.
typedef struct {
    JORV_MMU_MAP_INFO_s *pMemMapInfo;
    UINT32               MemMapNumRegion;
} JORV_MMU_USER_CTRL_s;

JORV_EXTERN_C JORV_MMU_USER_CTRL_s JorvMmuUserCtrl;

// The physical address of a virtual one; an address in no region is its own.
JORV_EXTERN_C UINT32 JorvRTSL_MmuVirtToPhys(UINT32 VirtAddr);
// 0 when the address is outer-cacheable, -1 otherwise.
JORV_EXTERN_C int JorvRTSL_MmuIsL2Cacheable(UINT32 VirtAddr);

#endif
