// Basic types shared by every firmware module.
#ifndef JORV_TYPES_H
#define JORV_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef uint8_t  UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t   INT8;
typedef int16_t  INT16;
typedef int32_t  INT32;
typedef int64_t  INT64;
typedef double   DOUBLE;

#define JORV_EXTERN_C extern "C"

// Register words: a raw 32-bit view of a hardware register.
#define JORV_REG32(addr) (*(volatile UINT32 *)(addr))

#endif
