// The partition table and the meta record on flash: both lie in the first
// good block of the partition-table partition, the table in pages 0 and 1,
// the meta record in page 2 (main area with ECC).
#ifndef JORV_NONOS_NAND_PART_TABLE_H
#define JORV_NONOS_NAND_PART_TABLE_H

#include "JorvTypes.h"

#define NAND_PTB_MAGIC  0x8732DFE6u
#define NAND_META_MAGIC 0x33219FBDu

#define NAND_NUM_PART     15  // partition ids 0-14
#define NAND_NUM_FW_PART  10  // ids 0-9, whose entries the table writer repairs

// One partition table entry: the first six header words of the image last
// written into the partition, then the entry's magic.
typedef struct {
    UINT32 Crc32;
    UINT32 VerNum;
    UINT32 VerDate;
    UINT32 ImgLen;
    UINT32 MemAddr;
    UINT32 Flag;
    UINT32 Magic;
} JORV_NAND_PART_s;
static_assert(sizeof(JORV_NAND_PART_s) == 28, "partition table entry");
static_assert(offsetof(JORV_NAND_PART_s, Flag) == 20, "entry Flag");
static_assert(offsetof(JORV_NAND_PART_s, Magic) == 24, "entry Magic");

typedef struct {
    UINT8 Mac[6];
    UINT8 Rsv[2];
    UINT32 IP;
    UINT32 Mask;
    UINT32 Gateway;
} JORV_NET_DEV_s;
static_assert(sizeof(JORV_NET_DEV_s) == 20, "network device record");
static_assert(offsetof(JORV_NET_DEV_s, IP) == 8, "network device IP");
static_assert(offsetof(JORV_NET_DEV_s, Gateway) == 16, "network device Gateway");

// Device parameters: carried over as read when the magic is right, else
// zeroed and given the magic.
typedef struct {
    char SN[32];
    UINT8 UsbDlMode;
    UINT8 AutoBoot;
    UINT8 Rsv[2];
    char CmdLine[1024];
    UINT32 SplashID;
    JORV_NET_DEV_s Wifi[2];
    UINT32 Magic;
} JORV_NAND_PARAM_s;
static_assert(sizeof(JORV_NAND_PARAM_s) == 1108, "device parameter record");
static_assert(offsetof(JORV_NAND_PARAM_s, UsbDlMode) == 32, "parameter UsbDlMode");
static_assert(offsetof(JORV_NAND_PARAM_s, AutoBoot) == 33, "parameter AutoBoot");
static_assert(offsetof(JORV_NAND_PARAM_s, CmdLine) == 36, "parameter CmdLine");
static_assert(offsetof(JORV_NAND_PARAM_s, SplashID) == 1060, "parameter SplashID");
static_assert(offsetof(JORV_NAND_PARAM_s, Wifi) == 1064, "parameter Wifi");
static_assert(offsetof(JORV_NAND_PARAM_s, Magic) == 1104, "parameter Magic");

typedef struct {
    JORV_NAND_PART_s Part[NAND_NUM_PART];
    JORV_NAND_PARAM_s Param;
    UINT8 Rsv[2568];
} JORV_NAND_PART_TABLE_s;
static_assert(sizeof(JORV_NAND_PART_TABLE_s) == 4096, "partition table");
static_assert(offsetof(JORV_NAND_PART_TABLE_s, Param) == 420, "partition table Param");
static_assert(offsetof(JORV_NAND_PART_TABLE_s, Rsv) == 1528, "partition table Rsv");

// Load regions of the system software image.
typedef struct {
    UINT32 RegionRoStart[6];
    UINT32 RegionRwStart[6];
    UINT32 RegionRoSize[6];
    UINT32 RegionRwSize[6];
    UINT32 LinkerStubStart;
    UINT32 LinkerStubSize;
    UINT32 DspBufStart;
    UINT32 DspBufSize;
} JORV_PLOAD_PARTITION_s;
static_assert(sizeof(JORV_PLOAD_PARTITION_s) == 112, "load-region record");
static_assert(offsetof(JORV_PLOAD_PARTITION_s, RegionRwStart) == 24, "load regions RwStart");
static_assert(offsetof(JORV_PLOAD_PARTITION_s, RegionRoSize) == 48, "load regions RoSize");
static_assert(offsetof(JORV_PLOAD_PARTITION_s, RegionRwSize) == 72, "load regions RwSize");
static_assert(offsetof(JORV_PLOAD_PARTITION_s, LinkerStubStart) == 96, "load regions stub");
static_assert(offsetof(JORV_PLOAD_PARTITION_s, DspBufStart) == 104, "load regions DSP buffer");

typedef struct {
    UINT32 StartBlk;
    UINT32 NumBlks;
    char Name[32];
} JORV_NAND_PART_INFO_s;
static_assert(sizeof(JORV_NAND_PART_INFO_s) == 40, "meta partition entry");
static_assert(offsetof(JORV_NAND_PART_INFO_s, Name) == 8, "meta partition name");

// The meta record: Crc32 covers bytes 0-947 (up to the end of FwProgStatus),
// taken with Crc32 itself still zero.
typedef struct {
    JORV_NAND_PART_INFO_s PartInfo[NAND_NUM_PART];
    UINT32 Magic;
    UINT32 PartDev[NAND_NUM_PART];
    UINT8 ModelName[128];
    JORV_PLOAD_PARTITION_s PloadInfo;
    UINT32 Crc32;
    INT32 FwProgStatus[10];
    UINT8 FwProgMagic[4];
    UINT8 Rsv[1096];
} JORV_NAND_PART_META_s;
static_assert(sizeof(JORV_NAND_PART_META_s) == 2048, "meta record");
static_assert(offsetof(JORV_NAND_PART_META_s, Magic) == 600, "meta Magic");
static_assert(offsetof(JORV_NAND_PART_META_s, PartDev) == 604, "meta PartDev");
static_assert(offsetof(JORV_NAND_PART_META_s, ModelName) == 664, "meta ModelName");
static_assert(offsetof(JORV_NAND_PART_META_s, PloadInfo) == 792, "meta PloadInfo");
static_assert(offsetof(JORV_NAND_PART_META_s, Crc32) == 904, "meta Crc32");
static_assert(offsetof(JORV_NAND_PART_META_s, FwProgStatus) == 908, "meta FwProgStatus");
static_assert(offsetof(JORV_NAND_PART_META_s, FwProgMagic) == 948, "meta FwProgMagic");
static_assert(offsetof(JORV_NAND_PART_META_s, Rsv) == 952, "meta Rsv");

#define NAND_META_CRC_LEN offsetof(JORV_NAND_PART_META_s, FwProgMagic)

// Reads the table; 0, or -2 ("\r\nGet ptb failed") with *pTable all 0xFF.
JORV_EXTERN_C int JorvNonOS_NandGetPartTable(JORV_NAND_PART_TABLE_s *pTable);
// Repairs the magics of *pTable (parameter record, entries 0-9) in place,
// writes it over the partition-table partition and rewrites the meta record
// beside it. A block that takes only one of them is marked and both go to
// the next good block; 0, or once no block is left -3 ("\r\nSet ptb failed",
// the table found no block) or -4 ("set meta failed").
JORV_EXTERN_C int JorvNonOS_NandSetPartTable(JORV_NAND_PART_TABLE_s *pTable);
// Reads the meta record; 0, or -5 ("\r\nGet meta failed") with *pMeta all 0xFF.
JORV_EXTERN_C int JorvNonOS_NandGetMeta(JORV_NAND_PART_META_s *pMeta);
// Builds the meta record from the layout and build data and writes it beside
// the table; 0 or -4 ("set meta failed").
JORV_EXTERN_C int JorvNonOS_NandSetMeta(void);
// Device-parameter hook, called with the table just before it is written.
JORV_EXTERN_C void JorvNonOS_NandGetDevParam(JORV_NAND_PART_TABLE_s *pTable);

#endif
