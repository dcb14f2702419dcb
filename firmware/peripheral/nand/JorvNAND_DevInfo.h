// Build-time description of the board's NAND part: geometry, ECC strength
// and interface timings. The device is not asked for any of this; READ ID
// selects nothing.
#ifndef JORV_NAND_DEV_INFO_H
#define JORV_NAND_DEV_INFO_H

#include "JorvTypes.h"

typedef enum _JORV_NAND_SIZE_e_ : UINT8 {
    JORV_NAND_SIZE_64M_BITS  = 0,
    JORV_NAND_SIZE_128M_BITS = 1,
    JORV_NAND_SIZE_256M_BITS = 2,
    JORV_NAND_SIZE_512M_BITS = 3,
    JORV_NAND_SIZE_1G_BITS   = 4,
    JORV_NAND_SIZE_2G_BITS   = 5,
    JORV_NAND_SIZE_4G_BITS   = 6,
    JORV_NAND_SIZE_8G_BITS   = 7,
} JORV_NAND_SIZE_e;
static_assert(sizeof(JORV_NAND_SIZE_e) == 1, "chip size class is one byte");

// Writable: configuration stores the normalised EccBits back into it.
typedef struct {
    char            *pDevName;
    JORV_NAND_SIZE_e ChipSize;
    UINT16           PageSize;       // bytes per page, main plus spare
    UINT16           SpareSize;      // spare bytes per page
    UINT16           PagesPerBlock;
    UINT16           BlocksPerPlane;
    UINT16           BlocksPerZone;
    UINT8            TotalZones;     // carried, not used (the zone count is computed)
    UINT8            TotalPlanes;
    UINT8            ColumnCycles;   // carried, not used
    UINT8            PageCycles;     // carried, not used
    UINT8            IdCycles;       // 5 selects the five-byte READ ID
    UINT8            EccBits;        // per 512-byte sector: 0 off, 6 or 8 BCH; 1-5 become 6
    UINT32           PlaneAddrMask;  // carried, not used
    // Interface timings in ns.
    UINT8 tCLS, tALS, tCS, tDS;
    UINT8 tCLH, tALH, tCH, tDH;
    UINT8 tWP, tWH, tWB, tRR;
    UINT8 tRP, tREH, tRB, tCEH;
    UINT8 tREA, tCLR, tWHR, tIR;     // tREA is carried, not used
    UINT8 tWW, tRHZ, tAR;
} JORV_NAND_DEV_INFO_s;
static_assert(offsetof(JORV_NAND_DEV_INFO_s, ChipSize) == 4, "ChipSize");
static_assert(offsetof(JORV_NAND_DEV_INFO_s, PageSize) == 6, "PageSize");
static_assert(offsetof(JORV_NAND_DEV_INFO_s, SpareSize) == 8, "SpareSize");
static_assert(offsetof(JORV_NAND_DEV_INFO_s, PagesPerBlock) == 10, "PagesPerBlock");
static_assert(offsetof(JORV_NAND_DEV_INFO_s, BlocksPerPlane) == 12, "BlocksPerPlane");
static_assert(offsetof(JORV_NAND_DEV_INFO_s, BlocksPerZone) == 14, "BlocksPerZone");
static_assert(offsetof(JORV_NAND_DEV_INFO_s, TotalZones) == 16, "TotalZones");
static_assert(offsetof(JORV_NAND_DEV_INFO_s, TotalPlanes) == 17, "TotalPlanes");
static_assert(offsetof(JORV_NAND_DEV_INFO_s, IdCycles) == 20, "IdCycles");
static_assert(offsetof(JORV_NAND_DEV_INFO_s, EccBits) == 21, "EccBits");
static_assert(offsetof(JORV_NAND_DEV_INFO_s, PlaneAddrMask) == 24, "PlaneAddrMask");
static_assert(offsetof(JORV_NAND_DEV_INFO_s, tCLS) == 28, "tCLS");
static_assert(offsetof(JORV_NAND_DEV_INFO_s, tRP) == 40, "tRP");
static_assert(offsetof(JORV_NAND_DEV_INFO_s, tREA) == 44, "tREA");
static_assert(offsetof(JORV_NAND_DEV_INFO_s, tAR) == 50, "tAR");
static_assert(sizeof(JORV_NAND_DEV_INFO_s) == 52, "NAND device description");

// This build's part.
JORV_EXTERN_C JORV_NAND_DEV_INFO_s JorvNAND_DevInfo;

#endif
