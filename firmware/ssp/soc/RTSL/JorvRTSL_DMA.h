// Flash DMA run-time layer: completion wait and status snapshot.
#ifndef JORV_RTSL_DMA_H
#define JORV_RTSL_DMA_H

#include "JorvCSL_DMA.h"
#include "JorvTypes.h"

// Size codes of the descriptor fields and of the flash I/O DmaCtrl fields.
enum _JORV_DMA_BUS_REQUEST_SIZE_e_ {
    JORV_DMA_BUS_BLOCK_8BYTE = 0,
    JORV_DMA_BUS_BLOCK_16BYTE,
    JORV_DMA_BUS_BLOCK_32BYTE,
    JORV_DMA_BUS_BLOCK_64BYTE,
    JORV_DMA_BUS_BLOCK_128BYTE,
    JORV_DMA_BUS_BLOCK_256BYTE,
    JORV_DMA_BUS_BLOCK_512BYTE,
    JORV_DMA_BUS_BLOCK_1024BYTE,
};

enum _JORV_DMA_BUS_DATA_SIZE_e_ {
    JORV_DMA_BUS_DATA_1BYTE = 0,
    JORV_DMA_BUS_DATA_2BYTE,
    JORV_DMA_BUS_DATA_4BYTE,
    JORV_DMA_BUS_DATA_8BYTE,
};

#define JORV_NUM_DMA_CHANNEL  8
#define JORV_DMA_CHANNEL_FDMA 0

typedef struct {
    UINT32 Status;         // main channel status as the engine left it
    UINT32 SpareStatus;    // spare channel status
} JORV_DMA_CHAN_s;
static_assert(sizeof(JORV_DMA_CHAN_s) == 8, "channel snapshot");

typedef struct {
    JORV_DMA_CHAN_s DmaChan[JORV_NUM_DMA_CHANNEL];
} JORV_RTSL_DMA_CTRL_s;
static_assert(sizeof(JORV_RTSL_DMA_CTRL_s) == 64, "DMA status snapshot");

JORV_EXTERN_C JORV_RTSL_DMA_CTRL_s JorvRTSL_DmaCtrl;

// Waits for the flash DMA's done bit, then captures and clears both channel
// statuses. No time-out.
JORV_EXTERN_C void JorvRTSL_FDmaWaitInt(void);
// -1 when either captured channel status shows an address, bus or memory
// error, else 0.
JORV_EXTERN_C int JorvRTSL_FDmaParseStatus(void);

#endif
