// NAND run-time layer: the single host and device records, configuration
// from the build-time description, timing, the command operations that start
// the hardware, and the partition extents in blocks.
//
// Every operation only starts the hardware; the caller waits, captures and
// judges (JorvRTSL_FIO.h, JorvRTSL_DMA.h) in a fixed order. Invalid
// arguments stop the run in an endless loop.
#ifndef JORV_RTSL_NAND_H
#define JORV_RTSL_NAND_H

#include "JorvCSL_NAND.h"
#include "JorvFwPartition.h"
#include "JorvNAND_DevInfo.h"
#include "JorvTypes.h"

// Logical geometry that every flash service reads.
typedef struct {
    UINT16 Cap;
    UINT16 PlaneMap;
    UINT16 Intlve;
    UINT16 MainSize;          // bytes of main area per page
    UINT16 SpareSize;         // bytes of spare area per page
    UINT16 PageSize;          // main plus spare
    UINT16 SectorSize;        // 512
    UINT16 PagesPerBlock;
    UINT16 SectorsPerPage;
    UINT16 SectorsPerBlock;
    UINT16 BlocksPerPlane;
    UINT16 TotalBlocks;
    UINT16 TotalPlanes;
    UINT16 TotalZones;
} JORV_NAND_DEV_LOGIC_INFO_s;
static_assert(offsetof(JORV_NAND_DEV_LOGIC_INFO_s, MainSize) == 6, "logic MainSize");
static_assert(offsetof(JORV_NAND_DEV_LOGIC_INFO_s, SectorsPerPage) == 16, "logic SectorsPerPage");
static_assert(offsetof(JORV_NAND_DEV_LOGIC_INFO_s, TotalBlocks) == 22, "logic TotalBlocks");
static_assert(sizeof(JORV_NAND_DEV_LOGIC_INFO_s) == 28, "logical geometry");

// Carried in the device record; not used by this system.
typedef struct {
    INT32 StartBlock;
    INT32 StartTrlTbl;
    INT32 TrlBlocks;
    INT32 PagesPerTchunk;
    INT32 PartStartBlk;
    INT32 FtlBlocks;
    INT32 TotalZones;
    INT32 TotalBlocks;
    INT32 PBlksPerZone;
    INT32 LBlksPerZone;
    INT32 RBlksPerZone;
} JORV_NAND_DEV_PART_INFO_s;
static_assert(sizeof(JORV_NAND_DEV_PART_INFO_s) == 44, "device partition record");

// The six timing register words as written.
typedef struct {
    UINT32 Tim0;
    UINT32 Tim1;
    UINT32 Tim2;
    UINT32 Tim3;
    UINT32 Tim4;
    UINT32 Tim5;
} JORV_NAND_DEV_TIMING_s;
static_assert(sizeof(JORV_NAND_DEV_TIMING_s) == 24, "device timing words");

// The timing image the computation builds field by field.
typedef struct {
    JORV_NAND_TIMING0_REG_u Timing0;
    JORV_NAND_TIMING1_REG_u Timing1;
    JORV_NAND_TIMING2_REG_u Timing2;
    JORV_NAND_TIMING3_REG_u Timing3;
    JORV_NAND_TIMING4_REG_u Timing4;
    JORV_NAND_TIMING5_REG_u Timing5;
} JORV_NAND_TIMING_CTRL_s;
static_assert(sizeof(JORV_NAND_TIMING_CTRL_s) == 24, "timing image");

typedef struct {
    JORV_NAND_DEV_INFO_s      *pNandInfo;      // null until configured
    UINT32                     Ctrl;           // default NAND control word
    UINT32                     ID;             // last READ ID (maker in bits 24-31)
    char                       Name[128];
    UINT8                      Present;        // configuration stops the run while 0
    int                        Format[2];
    UINT32                     Status;
    UINT64                     DsmDWAddr64;    // dummy-write flash byte address
    JORV_NAND_DEV_LOGIC_INFO_s DevLogicInfo;
    JORV_NAND_DEV_PART_INFO_s  DevPartInfo[5];
    JORV_NAND_DEV_TIMING_s     Timing;
} JORV_NAND_DEV_s;
static_assert(offsetof(JORV_NAND_DEV_s, Ctrl) == 4, "device Ctrl");
static_assert(offsetof(JORV_NAND_DEV_s, ID) == 8, "device ID");
static_assert(offsetof(JORV_NAND_DEV_s, Name) == 12, "device Name");
static_assert(offsetof(JORV_NAND_DEV_s, Present) == 140, "device Present");
static_assert(offsetof(JORV_NAND_DEV_s, Format) == 144, "device Format");
static_assert(offsetof(JORV_NAND_DEV_s, DsmDWAddr64) == 160, "device DsmDWAddr64");
static_assert(offsetof(JORV_NAND_DEV_s, DevLogicInfo) == 168, "device DevLogicInfo");
static_assert(offsetof(JORV_NAND_DEV_s, DevPartInfo) == 196, "device DevPartInfo");
static_assert(offsetof(JORV_NAND_DEV_s, Timing) == 416, "device Timing");
static_assert(sizeof(JORV_NAND_DEV_s) == 440, "NAND device record");

typedef struct {
    JORV_NAND_DEV_s Device;           // first, so host and device share one address
    UINT32          LastCmd;
    UINT8          *pDWriteMain;      // 2048 bytes of 0xFF
    UINT8          *pDWriteSpare;     // 128 bytes of 0xFF
} JORV_NAND_HOST_s;
static_assert(offsetof(JORV_NAND_HOST_s, Device) == 0, "the device is the host's first member");
static_assert(offsetof(JORV_NAND_HOST_s, LastCmd) == 440, "host LastCmd");
static_assert(offsetof(JORV_NAND_HOST_s, pDWriteSpare) == 448, "host pDWriteSpare");
static_assert(sizeof(JORV_NAND_HOST_s) == 456, "NAND host record");

// Transfer commands.
#define JORV_FLASH_CMD_READ    14u
#define JORV_FLASH_CMD_PROGRAM 15u

typedef struct {
    JORV_NAND_HOST_s *pNandHost;
    JORV_NAND_DEV_s  *pNandDev;      // the same address as the host
    UINT32            Bank;          // not used
    UINT32            AddrHi;        // flash byte address bits 32-63
    UINT32            Addr;          // flash byte address bits 0-31
    UINT32            Dest;          // not used
    UINT8            *pMain;         // 8-byte aligned
    UINT8            *pSpare;        // 8-byte aligned
    UINT32            MainLen;       // 0: none
    UINT32            SpareLen;      // 0: none
    UINT32            Area;
} JORV_FLASH_TX_ARG_s;
static_assert(sizeof(JORV_FLASH_TX_ARG_s) == 44, "transfer arguments");

// The page transfer in progress and what was captured after it.
typedef struct {
    UINT32              FlashType;   // 0: NAND
    UINT32              Cmd;         // 14 read, 15 program
    JORV_FLASH_TX_ARG_s Arg;
    UINT32              DescXferID;
    UINT32              EccRpt;       // captured flash I/O ECC report
    UINT32              FioDmaStatus; // captured flash I/O DMA status
} JORV_FLASH_TX_s;
static_assert(offsetof(JORV_FLASH_TX_s, Arg) == 8, "transfer Arg");
static_assert(offsetof(JORV_FLASH_TX_s, Arg.Addr) == 24, "transfer Arg.Addr");
static_assert(offsetof(JORV_FLASH_TX_s, Arg.Area) == 48, "transfer Arg.Area");
static_assert(offsetof(JORV_FLASH_TX_s, EccRpt) == 56, "transfer EccRpt");
static_assert(sizeof(JORV_FLASH_TX_s) == 64, "transfer record");

// Block extents of the firmware partitions (ids 0-9).
typedef struct {
    UINT32 StartBlk[JORV_NUM_FW_PARTITION];   // 0 when the partition has no blocks
    UINT32 NumBlks[JORV_NUM_FW_PARTITION];
} JORV_NAND_FW_PART_s;
static_assert(sizeof(JORV_NAND_FW_PART_s) == 80, "firmware partition extents");

// Media partitions, indexed by partition id - 10.
typedef enum _JORV_MEDIA_PARTITION_LAYOUT_e_ {
    MP_Storage0 = 0,
    MP_Storage1,
    MP_IndexForVideoRecording,
    MP_UserSetting,
    MP_CalibrationData,
    MP_MAX,
} JORV_MEDIA_PARTITION_LAYOUT_e;

typedef struct {
    UINT32 StartBlk[MP_MAX];
    UINT32 NumBlks[MP_MAX];
    UINT32 RsvBlk[MP_MAX];       // reserved blocks per zone
    UINT32 NumZones[MP_MAX];
    UINT32 NumTrlBlks[MP_MAX];   // translation-table blocks
} JORV_NAND_NFTL_PART_s;
static_assert(sizeof(JORV_NAND_NFTL_PART_s) == 100, "media partition extents");

JORV_EXTERN_C JORV_NAND_FW_PART_s JorvNAND_FwPartInfo;
JORV_EXTERN_C JORV_NAND_NFTL_PART_s JorvNAND_NftlPartInfo;

// The one host record; the device record is the same address.
JORV_EXTERN_C JORV_NAND_HOST_s *JorvRTSL_NandGetHost(void);
JORV_EXTERN_C JORV_NAND_DEV_s *JorvRTSL_NandGetDev(void);

// Declares the device present and configures it from the description:
// control word, logical geometry, ECC (1-5 become 6 in the description),
// BCH and timing. Returns 0. Stops the run for a main area other than 2048
// bytes and for 8-bit ECC without a 128-byte spare area.
JORV_EXTERN_C int JorvRTSL_NandSetDevInfo(JORV_NAND_DEV_s *pDev, JORV_NAND_DEV_INFO_s *pNandDevInfo);
JORV_EXTERN_C void JorvRTSL_NandDBDevConfig(JORV_NAND_DEV_s *pDev, JORV_NAND_DEV_INFO_s *pNandDB);
// Format words, dummy-write buffers and address. Returns 0.
JORV_EXTERN_C int JorvRTSL_NandInit(JORV_NAND_HOST_s *pHost, JORV_NAND_DEV_s *pDev);
// Writes the device record's timing words to the controller.
JORV_EXTERN_C void JorvRTSL_NandSetTiming(JORV_NAND_DEV_s *pDev);

JORV_EXTERN_C void JorvRTSL_NandWaitInt(void);
JORV_EXTERN_C void JorvRTSL_NandReset(void);
JORV_EXTERN_C UINT32 JorvRTSL_NandReadStatusResult(void);
// Five-byte READ ID for a description with IdCycles 5, else four bytes.
JORV_EXTERN_C void JorvRTSL_NandReadIDCmd(JORV_NAND_DEV_s *pDev);
JORV_EXTERN_C void JorvRTSL_NandReadIDResult(JORV_NAND_DEV_s *pDev);
JORV_EXTERN_C void JorvRTSL_NandErase(JORV_NAND_DEV_s *pDev, UINT32 AddrHi, UINT32 Addr);
// Record and start a page read or program of whole pages: MainLen = pages x
// MainSize, SpareLen = pages x SpareSize, buffers 8-byte aligned; a half of
// length 0 moves through the bounce buffer.
JORV_EXTERN_C void JorvRTSL_NandRead(JORV_NAND_HOST_s *pHost, UINT32 AddrHi, UINT32 Addr, UINT8 *pMain,
                                     UINT8 *pSpare, UINT32 MainLen, UINT32 SpareLen, UINT32 Area);
JORV_EXTERN_C void JorvRTSL_NandProgram(JORV_NAND_HOST_s *pHost, UINT32 AddrHi, UINT32 Addr,
                                        UINT8 *pMain, UINT8 *pSpare, UINT32 MainLen,
                                        UINT32 SpareLen, UINT32 Area);

// Lays the fifteen partitions out back to back from block 0 in id order.
JORV_EXTERN_C void JorvRTSL_NandCalFWPartInfo(JORV_NAND_DEV_s *pDev);
// Zone count and reserved blocks per zone of a media partition.
JORV_EXTERN_C void JorvRTSL_NandGetRsvBlks(int NumBlk, int ZoneT, int RsvPerZone, int MinRsv,
                                           int *pZones, int *pRsvPerZone);

#endif
