// The embedded image set: the image header and the slot address words.
#ifndef JORV_FW_IMAGES_H
#define JORV_FW_IMAGES_H

#include "JorvTypes.h"

#define IMG_HEADER_MAGIC 0xA324EB90u

typedef struct {
    UINT32 Crc32;         // CRC-32 of the ImgLen body bytes behind the header
    UINT32 VerNum;        // bits 24-31, 16-23, 0-15; 0 is invalid
    UINT32 VerDate;       // bits 16-31, 8-15, 0-7; 0 is invalid
    UINT32 ImgLen;        // body length in bytes
    UINT32 MemAddr;       // where the booted firmware places the body
    UINT32 Flag;          // image flags
    UINT32 Magic;         // IMG_HEADER_MAGIC
    UINT32 Reserved[57];
} JORV_IMG_HEADER;
static_assert(sizeof(JORV_IMG_HEADER) == 256, "image header");
static_assert(offsetof(JORV_IMG_HEADER, ImgLen) == 12, "image header ImgLen");
static_assert(offsetof(JORV_IMG_HEADER, Flag) == 20, "image header Flag");
static_assert(offsetof(JORV_IMG_HEADER, Magic) == 24, "image header Magic");
static_assert(offsetof(JORV_IMG_HEADER, Reserved) == 28, "image header Reserved");

// Slot bounds; both words are 0 for an image the build does not carry.
JORV_EXTERN_C const UINT32 begin_bst_image, begin_bld_image, begin_pba_image, begin_sys_image,
    begin_rom_image, begin_dsp_image, begin_lnx_image, begin_dtb_image, begin_rfs_image;
JORV_EXTERN_C const UINT32 end_bst_image, end_bld_image, end_pba_image, end_sys_image,
    end_rom_image, end_dsp_image, end_lnx_image, end_dtb_image, end_rfs_image;

#endif
