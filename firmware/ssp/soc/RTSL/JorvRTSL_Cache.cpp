// Data cache maintenance for buffers the flash DMA engine reads or writes
// behind the caches: the L1 data cache of the Cortex-A9 by CP15 operations
// and the outer L2C-310 by its line registers.
//
// The code runs in whatever cache and MMU state the loader left, so each
// operation asks the outer controller whether it is on.
#include "JorvRTSL_Cache.h"

#include "JorvCSL_L2CC.h"
#include "JorvRTSL_MMU.h"

// L1 data cache geometry: 32-byte lines, 4 ways of 256 sets.
#define CACHE_LINE_SIZE  32u
#define CACHE_LINE_MASK  (CACHE_LINE_SIZE - 1)
#define CACHE_L1_WAYS    4u
#define CACHE_L1_SETS    256u
#define CACHE_PAGE_MASK  0xFFFu
// At most 16 outer lines (512 bytes) per critical section.
#define CACHE_L2_CHUNK_SPAN 0x1FFu

static int CacheEnterCriticalSectionNonOS(UINT32 *)
{
    return 0;
}

static int CacheExitCriticalSectionNonOs(UINT32)
{
    return 0;
}

JORV_CACHE_ENTER_CRITICAL_SECTION_f _JorvRTSL_CacheEnterCriticalSectionCallBack =
    CacheEnterCriticalSectionNonOS;
JORV_CACHE_EXIT_CRITICAL_SECTION_f _JorvRTSL_CacheExitCriticalSectionCallBack =
    CacheExitCriticalSectionNonOs;

static inline void CacheDsb(void)
{
    asm volatile("dsb sy" ::: "memory");
}

// The L1 operations, on the data cache to the point of coherency.
typedef void (*CACHE_L1_LINE_OP_f)(UINT32 Line);

static void CacheL1InvalidateLine(UINT32 Line)
{
    asm volatile("mcr p15, 0, %0, c7, c6, 1" : : "r"(Line) : "memory");
}

static void CacheL1CleanLine(UINT32 Line)
{
    asm volatile("mcr p15, 0, %0, c7, c10, 1" : : "r"(Line) : "memory");
}

static void CacheL1FlushLine(UINT32 Line)
{
    asm volatile("mcr p15, 0, %0, c7, c14, 1" : : "r"(Line) : "memory");
}

static int CacheL2IsOn(void)
{
    return _pJorvL2CC_Reg->Control.Data != 0;
}

// The L1 operation on every line from First (a line address) while the line
// is not above Last. Stops before the line address could wrap past the top.
static void CacheL1Lines(CACHE_L1_LINE_OP_f LineOp, UINT32 First, UINT32 Last)
{
    UINT32 Line;
    for (Line = First; Line <= Last; Line += CACHE_LINE_SIZE) {
        LineOp(Line);
        if (Line > 0xFFFFFFFFu - CACHE_LINE_SIZE) {
            break;
        }
    }
}

// An L1 pass over [First, Last] ended by a barrier.
static void CacheL1Pass(CACHE_L1_LINE_OP_f LineOp, UINT32 First, UINT32 Last)
{
    CacheL1Lines(LineOp, First, Last);
    CacheDsb();
}

// The outer line operation (through line register pLineReg) on every line
// of the page part [First, Last], in critical sections of at most 16 lines,
// the cache sync inside the last one.
static void CacheL2Lines(volatile UINT32 *pLineReg, UINT32 First, UINT32 Last)
{
    UINT32 PStart = JorvRTSL_MmuVirtToPhys(First);
    const UINT32 PEnd = JorvRTSL_MmuVirtToPhys(Last);
    UINT32 Flags = 0;

    if (_JorvRTSL_CacheEnterCriticalSectionCallBack(&Flags) != 0) {
        return;
    }
    while (PStart <= PEnd) {
        const UINT32 Span = PEnd - PStart;
        const UINT32 ChunkEnd = PStart + ((Span < CACHE_L2_CHUNK_SPAN) ? Span : CACHE_L2_CHUNK_SPAN);
        while (PStart <= ChunkEnd) {
            *pLineReg = PStart;
            PStart += CACHE_LINE_SIZE;
        }
        _JorvRTSL_CacheExitCriticalSectionCallBack(Flags);
        (void)_JorvRTSL_CacheEnterCriticalSectionCallBack(&Flags);
    }
    _pJorvL2CC_Reg->CacheSync = 1;
    _JorvRTSL_CacheExitCriticalSectionCallBack(Flags);
}

typedef enum {
    CACHE_OP_INVALIDATE,
    CACHE_OP_CLEAN,
    CACHE_OP_FLUSH,
} CACHE_OP_e;

// One page of a range with the outer cache on: the outer level is
// invalidated before the inner one and cleaned after it; a flush cleans the
// inner level, cleans and invalidates the outer one, then cleans and
// invalidates the inner one.
static void CachePageStep(CACHE_OP_e Op, UINT32 First, UINT32 Last)
{
    const int Cacheable = (JorvRTSL_MmuIsL2Cacheable(First) == 0);

    switch (Op) {
    case CACHE_OP_INVALIDATE:
        if (Cacheable) {
            CacheL2Lines(&_pJorvL2CC_Reg->InvLinePA, First, Last);
        }
        CacheL1Pass(CacheL1InvalidateLine, First, Last);
        break;
    case CACHE_OP_CLEAN:
        CacheL1Pass(CacheL1CleanLine, First, Last);
        if (Cacheable) {
            CacheL2Lines(&_pJorvL2CC_Reg->CleanLinePA, First, Last);
        }
        break;
    case CACHE_OP_FLUSH:
        if (Cacheable) {
            CacheL1Pass(CacheL1CleanLine, First, Last);
            CacheL2Lines(&_pJorvL2CC_Reg->CleanInvLinePA, First, Last);
        }
        CacheL1Pass(CacheL1FlushLine, First, Last);
        break;
    }
}

static const CACHE_L1_LINE_OP_f CacheL1OpOf[] = {
    CacheL1InvalidateLine,
    CacheL1CleanLine,
    CacheL1FlushLine,
};

// The frame shared by the three range operations.
static void CacheRangeOp(CACHE_OP_e Op, void *pAddr, UINT32 Size)
{
    const UINT32 Addr = (UINT32)(uintptr_t)pAddr;

    if (Size == 0) {
        return;
    }
    const UINT32 End = Addr + Size - 1;         // the last byte, inclusive
    UINT32 Line = Addr & ~CACHE_LINE_MASK;

    if (!CacheL2IsOn()) {
        CacheL1Pass(CacheL1OpOf[Op], Line, End);
        return;
    }

    // Page by page on 4 KiB pages, the last one possibly partial.
    UINT32 PageEnd = Addr | CACHE_PAGE_MASK;
    while (End > PageEnd) {
        CachePageStep(Op, Line, PageEnd);
        Line = PageEnd + 1;
        PageEnd += CACHE_PAGE_MASK + 1;
    }
    CachePageStep(Op, Line, End);
}

// Discards every outer line: all 16 ways at once, then waits for the
// controller to finish (no time-out).
static void CACHE_InvalidateLevel2DataCacheAll(void)
{
    UINT32 Flags = 0;

    if (_JorvRTSL_CacheEnterCriticalSectionCallBack(&Flags) != 0) {
        return;
    }
    _pJorvL2CC_Reg->InvWay = JORV_L2CC_ALL_WAYS;
    while (_pJorvL2CC_Reg->InvWay != 0) {
    }
    _pJorvL2CC_Reg->CacheSync = 1;
    _JorvRTSL_CacheExitCriticalSectionCallBack(Flags);
}

// SCTLR bit 2: the data cache is on.
#define CACHE_SCTLR_DCACHE_ENABLE (1u << 2)

static UINT32 CacheReadSctlr(void)
{
    UINT32 Sctlr;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(Sctlr));
    return Sctlr;
}

// Bring-up only. With the data cache on (the loader left it so), every line
// is cleaned and invalidated by set/way, so that what was written since the
// load (start-up's BSS clear, the stack) reaches memory. With it off (a cold
// reset) the lines hold garbage, which a clean would write to memory: every
// line is invalidated by set/way without a write-back.
void JorvRTSL_CacheInvalidateEntireDataCache(void)
{
    UINT32 Way;
    UINT32 Set;

    if (CacheL2IsOn()) {
        CACHE_InvalidateLevel2DataCacheAll();
    }
    if ((CacheReadSctlr() & CACHE_SCTLR_DCACHE_ENABLE) != 0) {
        for (Way = 0; Way < CACHE_L1_WAYS; Way++) {
            for (Set = 0; Set < CACHE_L1_SETS; Set++) {
                const UINT32 SetWay = (Way << 30) | (Set << 5);
                asm volatile("mcr p15, 0, %0, c7, c14, 2" : : "r"(SetWay) : "memory");  // DCCISW
            }
        }
    } else {
        for (Way = 0; Way < CACHE_L1_WAYS; Way++) {
            for (Set = 0; Set < CACHE_L1_SETS; Set++) {
                const UINT32 SetWay = (Way << 30) | (Set << 5);
                asm volatile("mcr p15, 0, %0, c7, c6, 2" : : "r"(SetWay) : "memory");  // DCISW
            }
        }
    }
    CacheDsb();
}

void JorvRTSL_CacheInvalidateDataCacheRange(void *pAddr, UINT32 Size)
{
    CacheRangeOp(CACHE_OP_INVALIDATE, pAddr, Size);
}

void JorvRTSL_CacheCleanDataCacheRange(void *pAddr, UINT32 Size)
{
    CacheRangeOp(CACHE_OP_CLEAN, pAddr, Size);
}

void JorvRTSL_CacheFlushDataCacheRange(void *pAddr, UINT32 Size)
{
    CacheRangeOp(CACHE_OP_FLUSH, pAddr, Size);
}
