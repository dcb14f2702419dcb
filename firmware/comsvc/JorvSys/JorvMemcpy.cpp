// Block copies in 32-byte blocks. Each block is gathered into eight words and
// moved with one eight-word access on the word-aligned side; the other side
// uses the widest access its alignment allows. The count is tested before
// each block, so a length under 32 copies nothing.
//
// The narrow side is reached through volatile pointers: without that the
// compiler merges the byte or halfword accesses into unaligned word accesses,
// which is exactly what these routines exist to avoid.
#include "JorvUtility.h"

static constexpr UINT32 kBlockShift = 5;  // 32-byte blocks

// One eight-word store and one eight-word load on the word-aligned side. The
// register list of an LDM/STM must ascend, so the words live in r3-r10; the
// loaded words are early-clobbered so the base never shares one of them.
static inline void StoreBlock(UINT32 *pDst, const UINT32 (&Word)[8])
{
    register UINT32 w0 asm("r3") = Word[0];
    register UINT32 w1 asm("r4") = Word[1];
    register UINT32 w2 asm("r5") = Word[2];
    register UINT32 w3 asm("r6") = Word[3];
    register UINT32 w4 asm("r7") = Word[4];
    register UINT32 w5 asm("r8") = Word[5];
    register UINT32 w6 asm("r9") = Word[6];
    register UINT32 w7 asm("r10") = Word[7];
    asm volatile("stmia %0, {r3-r10}"
                 :
                 : "r"(pDst), "r"(w0), "r"(w1), "r"(w2), "r"(w3), "r"(w4), "r"(w5), "r"(w6),
                   "r"(w7)
                 : "memory");
}

static inline void LoadBlock(const UINT32 *pSrc, UINT32 (&Word)[8])
{
    register UINT32 w0 asm("r3");
    register UINT32 w1 asm("r4");
    register UINT32 w2 asm("r5");
    register UINT32 w3 asm("r6");
    register UINT32 w4 asm("r7");
    register UINT32 w5 asm("r8");
    register UINT32 w6 asm("r9");
    register UINT32 w7 asm("r10");
    asm volatile("ldmia %8, {r3-r10}"
                 : "=&r"(w0), "=&r"(w1), "=&r"(w2), "=&r"(w3), "=&r"(w4), "=&r"(w5),
                   "=&r"(w6), "=&r"(w7)
                 : "r"(pSrc)
                 : "memory");
    Word[0] = w0;
    Word[1] = w1;
    Word[2] = w2;
    Word[3] = w3;
    Word[4] = w4;
    Word[5] = w5;
    Word[6] = w6;
    Word[7] = w7;
}

void JorvMemcpy_32to32(UINT32 *pDst, UINT32 *pSrc, UINT32 Len)
{
    for (UINT32 Count = Len >> kBlockShift; Count != 0; Count--) {
        UINT32 Word[8];
        LoadBlock(pSrc, Word);
        StoreBlock(pDst, Word);
        pDst += 8;
        pSrc += 8;
    }
}

void JorvMemcpy_16to32(UINT32 *pDst, UINT16 *pSource, UINT32 Len)
{
    const volatile UINT16 *pSrc = pSource;
    for (UINT32 Count = Len >> kBlockShift; Count != 0; Count--) {
        UINT32 Word[8];
        for (UINT32 i = 0; i < 8; i++) {
            const UINT32 Low = pSrc[2 * i];
            const UINT32 High = pSrc[2 * i + 1];
            Word[i] = Low | (High << 16);
        }
        StoreBlock(pDst, Word);
        pDst += 8;
        pSrc += 16;
    }
}

void JorvMemcpy_8to32(UINT32 *pDst, UINT8 *pSource, UINT32 Len)
{
    const volatile UINT8 *pSrc = pSource;
    for (UINT32 Count = Len >> kBlockShift; Count != 0; Count--) {
        UINT32 Word[8];
        for (UINT32 i = 0; i < 8; i++) {
            const UINT32 b0 = pSrc[4 * i];
            const UINT32 b1 = pSrc[4 * i + 1];
            const UINT32 b2 = pSrc[4 * i + 2];
            const UINT32 b3 = pSrc[4 * i + 3];
            Word[i] = b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
        }
        StoreBlock(pDst, Word);
        pDst += 8;
        pSrc += 32;
    }
}

void JorvMemcpy_32to16(UINT32 *pSrc, UINT16 *pDestination, UINT32 Len)
{
    volatile UINT16 *pDst = pDestination;
    for (UINT32 Count = Len >> kBlockShift; Count != 0; Count--) {
        UINT32 Word[8];
        LoadBlock(pSrc, Word);
        for (UINT32 i = 0; i < 8; i++) {
            pDst[2 * i] = (UINT16)Word[i];
            pDst[2 * i + 1] = (UINT16)(Word[i] >> 16);
        }
        pDst += 16;
        pSrc += 8;
    }
}

void JorvMemcpy_32to8(UINT32 *pSrc, UINT8 *pDestination, UINT32 Len)
{
    volatile UINT8 *pDst = pDestination;
    for (UINT32 Count = Len >> kBlockShift; Count != 0; Count--) {
        UINT32 Word[8];
        LoadBlock(pSrc, Word);
        for (UINT32 i = 0; i < 8; i++) {
            pDst[4 * i] = (UINT8)Word[i];
            pDst[4 * i + 1] = (UINT8)(Word[i] >> 8);
            pDst[4 * i + 2] = (UINT8)(Word[i] >> 16);
            pDst[4 * i + 3] = (UINT8)(Word[i] >> 24);
        }
        pDst += 32;
        pSrc += 8;
    }
}
