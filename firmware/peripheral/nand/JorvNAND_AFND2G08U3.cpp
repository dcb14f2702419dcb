// This board's NAND part: 2 Gbit SLC, 2 planes of 1024 blocks, 64 pages of
// 2048 + 64 bytes a block, 6-bit BCH.
#include "JorvNAND_DevInfo.h"

static char NandDevName[] = "ATO_AFND1G08U3_256MB_PG2K";

JORV_NAND_DEV_INFO_s JorvNAND_DevInfo = {
    NandDevName,
    JORV_NAND_SIZE_2G_BITS,
    2112,   // PageSize
    64,     // SpareSize
    64,     // PagesPerBlock
    1024,   // BlocksPerPlane
    1024,   // BlocksPerZone
    2,      // TotalZones
    2,      // TotalPlanes
    2,      // ColumnCycles
    2,      // PageCycles
    5,      // IdCycles
    6,      // EccBits
    1,      // PlaneAddrMask
    12, 12, 20, 12,     // tCLS tALS tCS tDS
    5, 58, 5, 5,        // tCLH tALH tCH tDH
    12, 10, 100, 20,    // tWP tWH tWB tRR
    15, 10, 100, 70,    // tRP tREH tRB tCEH
    20, 10, 60, 0,      // tREA tCLR tWHR tIR
    100, 100, 10,       // tWW tRHZ tAR
};
