// Common services: CRC-32, block copies for unaligned buffers, lock hooks.
#ifndef JORV_UTILITY_H
#define JORV_UTILITY_H

#include "JorvTypes.h"

// The kernel abstraction layer's semaphore object; nothing here looks inside.
typedef struct {
    UINT32 Opaque[8];
} JORV_KAL_SEM_t;
static_assert(sizeof(JORV_KAL_SEM_t) == 32, "kernel semaphore record");

JORV_EXTERN_C UINT32 JorvUtility_Crc32(const void *pBuf, UINT32 Size);

// Block copies between a word-aligned buffer (always the first argument) and
// a buffer of weaker alignment, in whole 32-byte blocks; a remainder below 32
// bytes is not copied.
JORV_EXTERN_C void JorvMemcpy_32to32(UINT32 *pDst, UINT32 *pSrc, UINT32 Len);
JORV_EXTERN_C void JorvMemcpy_16to32(UINT32 *pDst, UINT16 *pSrc, UINT32 Len);
JORV_EXTERN_C void JorvMemcpy_8to32(UINT32 *pDst, UINT8 *pSrc, UINT32 Len);
JORV_EXTERN_C void JorvMemcpy_32to16(UINT32 *pSrc, UINT16 *pDst, UINT32 Len);
JORV_EXTERN_C void JorvMemcpy_32to8(UINT32 *pSrc, UINT8 *pDst, UINT32 Len);

JORV_EXTERN_C int JorvKAL_SemTake(JORV_KAL_SEM_t *pSem, UINT32 Timeout);
JORV_EXTERN_C int JorvKAL_SemGive(JORV_KAL_SEM_t *pSem);

#endif
