// Address translation through the fixed memory map of the peripheral
// windows (and a run-time map, when one is given). Memory has no entry: it
// translates to itself.
#include "JorvRTSL_MMU.h"

#define MMU_NUM_MMIO_REGION 5

// Peripheral windows; no entry is cacheable. Searched in this order.
static const JORV_MMU_MAP_INFO_s MMU_MmioMap[MMU_NUM_MMIO_REGION] = {
    {0xE0000000u, 0xE0000000u, 0x08000000u, {0x00000611u}},   // 128 MiB
    {0xE8000000u, 0xE8000000u, 0x01000000u, {0x00000611u}},   // 16 MiB
    {0xEC000000u, 0xEC000000u, 0x01000000u, {0x00000611u}},   // 16 MiB
    {0xEF000000u, 0xDFFE0000u, 0x00020000u, {0x00000613u}},   // 128 KiB
    {0xF0000000u, 0xF0000000u, 0x00100000u, {0x00000611u}},   // 1 MiB
};

// Zero at start; nothing in this program installs a run-time map.
JORV_MMU_USER_CTRL_s JorvMmuUserCtrl = {NULL, 0};

// System control register bits.
#define MMU_SCTLR_MMU_ENABLE   (1u << 0)
#define MMU_SCTLR_DCACHE_ENABLE (1u << 2)

// Whether a region holds the address. The end is exclusive: the first byte
// past a region belongs to whatever follows it, and the comparison cannot
// overflow at the top of the address space.
static int MmuRegionHolds(const JORV_MMU_MAP_INFO_s *pRegion, UINT32 VirtAddr)
{
    return VirtAddr >= pRegion->VirtAddr && VirtAddr - pRegion->VirtAddr < pRegion->Size;
}

static int MmuUserMapInUse(void)
{
    return JorvMmuUserCtrl.pMemMapInfo != NULL && JorvMmuUserCtrl.MemMapNumRegion != 0;
}

UINT32 JorvRTSL_MmuVirtToPhys(UINT32 VirtAddr)
{
    UINT32 i;

    for (i = 0; i < MMU_NUM_MMIO_REGION; i++) {
        if (MmuRegionHolds(&MMU_MmioMap[i], VirtAddr)) {
            return VirtAddr - MMU_MmioMap[i].VirtAddr + MMU_MmioMap[i].PhysAddr;
        }
    }
    if (MmuUserMapInUse()) {
        for (i = 0; i < JorvMmuUserCtrl.MemMapNumRegion; i++) {
            const JORV_MMU_MAP_INFO_s *pRegion = &JorvMmuUserCtrl.pMemMapInfo[i];
            if (MmuRegionHolds(pRegion, VirtAddr)) {
                return VirtAddr - pRegion->VirtAddr + pRegion->PhysAddr;
            }
        }
    }
    return VirtAddr;
}

// Outer-cacheable in the short-descriptor encoding with TEX remapping off:
// Cached set with TEX bit 2 clear, or TEX bit 2 set with an outer policy.
static int MmuOuterCacheable(const JORV_MMU_MAP_INFO_s *pRegion)
{
    return (pRegion->Attr.Data & 0x4008u) == 0x0008u || pRegion->Attr.Bits.TEX > 4;
}

static UINT32 MmuReadSctlr(void)
{
    UINT32 Sctlr;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(Sctlr));
    return Sctlr;
}

int JorvRTSL_MmuIsL2Cacheable(UINT32 VirtAddr)
{
    UINT32 i;
    const UINT32 Sctlr = MmuReadSctlr();

    // Nothing is cached unless both the MMU and the data cache are on.
    if ((Sctlr & MMU_SCTLR_MMU_ENABLE) == 0 || (Sctlr & MMU_SCTLR_DCACHE_ENABLE) == 0) {
        return -1;
    }
    // A region that holds the address but is not cacheable does not end
    // the search.
    for (i = 0; i < MMU_NUM_MMIO_REGION; i++) {
        if (MmuRegionHolds(&MMU_MmioMap[i], VirtAddr) && MmuOuterCacheable(&MMU_MmioMap[i])) {
            return 0;
        }
    }
    if (MmuUserMapInUse()) {
        for (i = 0; i < JorvMmuUserCtrl.MemMapNumRegion; i++) {
            const JORV_MMU_MAP_INFO_s *pRegion = &JorvMmuUserCtrl.pMemMapInfo[i];
            if (MmuRegionHolds(pRegion, VirtAddr) && MmuOuterCacheable(pRegion)) {
                return 0;
            }
        }
    }
    return -1;
}
