// Vectored interrupt controllers: register block and register layer.
#ifndef JORV_CSL_VIC_H
#define JORV_CSL_VIC_H

#include "JorvTypes.h"

// Interrupt line: controller IntID / 32, local line IntID % 32. Only the
// lines this program uses are named.
typedef enum : UINT8 {
    JORV_VIC_INT_ID10_GPIO0 = 10,
    JORV_VIC_INT_ID11_GPIO1 = 11,
    JORV_VIC_INT_ID29_GPIO3 = 29,
    JORV_VIC_INT_ID30_GPIO2 = 30,
    // A count, not a line: three controllers of 32. Passed as an ID it would give index 96 / 32 =
    // 3, one past the end of _pJorvVIC_Reg.
    JORV_NUM_VIC_INTERRUPT  = 96,
} JORV_VIC_INT_ID_e;

// Each type maps to a combination of sense, both-edges and event settings. Sense separates level
// from edge; event then picks high over low or rising over falling, and has no part in the
// both-edges type.
typedef enum : UINT8 {
    JORV_VIC_INT_HIGH_LEVEL_TRIGGER   = 0,
    JORV_VIC_INT_LOW_LEVEL_TRIGGER    = 1,
    JORV_VIC_INT_RISING_EDGE_TRIGGER  = 2,
    JORV_VIC_INT_FALLING_EDGE_TRIGGER = 3,
    JORV_VIC_INT_BOTH_EDGE_TRIGGER    = 4,
} JORV_VIC_INT_CONFIG_e;

typedef void (*JORV_VIC_ISR_f)(int IntID);

// A write-index register: the local line number whose state bit changes.
typedef union {
    UINT32 Data;
    struct {
        UINT32 IntEnInt : 5;        // [4:0]
        UINT32 Reserved : 27;
    } Bits;
} JORV_VIC_INT_INDEX_REG_u;

typedef union {
    UINT32 Data;
    struct {
        UINT32 IntRePrioitize : 1;  // [0] pulsed 0, 1, 0 after a priority change
        UINT32 Reserved       : 31;
    } Bits;
} JORV_VIC_REPRIORITIZE_REG_u;

typedef struct {
    volatile UINT32                      Reserved0[4];          // 0x00-0x0C
    volatile UINT32                      VicIntEnable;          // 0x10
    volatile UINT32                      Reserved1[4];          // 0x14-0x20
    volatile UINT32                      VicSense;              // 0x24
    volatile UINT32                      VicBothEdge;           // 0x28
    volatile UINT32                      VicEvent;              // 0x2C
    volatile UINT32                      Reserved2[5];          // 0x30-0x40
    volatile JORV_VIC_INT_INDEX_REG_u    VicIntEnINT;           // 0x44
    volatile UINT32                      Reserved3[3];          // 0x48-0x50
    // Setting and clearing have separate registers, so a change to one line is a single store and
    // needs no read of the other lines' state.
    volatile JORV_VIC_INT_INDEX_REG_u    VicIntSenseInt;        // 0x54
    volatile JORV_VIC_INT_INDEX_REG_u    VicIntSenseClrInt;     // 0x58
    volatile JORV_VIC_INT_INDEX_REG_u    VicIntBothEdgeInt;     // 0x5C
    volatile JORV_VIC_INT_INDEX_REG_u    VicIntBothEdgeClrInt;  // 0x60
    volatile JORV_VIC_INT_INDEX_REG_u    VicIntEvtInt;          // 0x64
    volatile JORV_VIC_INT_INDEX_REG_u    VicIntEvtClrInt;       // 0x68
    volatile UINT32                      Reserved4;             // 0x6C
    // Written after VicIntPriority, since the pulse is what makes the controller take the new
    // field.
    volatile JORV_VIC_REPRIORITIZE_REG_u VicIntRePrioritizeEn;  // 0x70
    volatile UINT32                      VicIntPriority[6];     // 0x74-0x88
    volatile UINT32                      Reserved5[2];          // 0x8C-0x90
} JORV_VIC_REG_s;
// 37 words of 4 bytes, ending after offset 0x90.
static_assert(sizeof(JORV_VIC_REG_s) == 148, "VIC register block");
static_assert(offsetof(JORV_VIC_REG_s, VicIntEnable) == 0x10, "VicIntEnable");
static_assert(offsetof(JORV_VIC_REG_s, VicSense) == 0x24, "VicSense");
static_assert(offsetof(JORV_VIC_REG_s, VicBothEdge) == 0x28, "VicBothEdge");
static_assert(offsetof(JORV_VIC_REG_s, VicEvent) == 0x2C, "VicEvent");
static_assert(offsetof(JORV_VIC_REG_s, VicIntEnINT) == 0x44, "VicIntEnINT");
static_assert(offsetof(JORV_VIC_REG_s, VicIntSenseInt) == 0x54, "VicIntSenseInt");
static_assert(offsetof(JORV_VIC_REG_s, VicIntSenseClrInt) == 0x58, "VicIntSenseClrInt");
static_assert(offsetof(JORV_VIC_REG_s, VicIntBothEdgeInt) == 0x5C, "VicIntBothEdgeInt");
static_assert(offsetof(JORV_VIC_REG_s, VicIntBothEdgeClrInt) == 0x60, "VicIntBothEdgeClrInt");
static_assert(offsetof(JORV_VIC_REG_s, VicIntEvtInt) == 0x64, "VicIntEvtInt");
static_assert(offsetof(JORV_VIC_REG_s, VicIntEvtClrInt) == 0x68, "VicIntEvtClrInt");
static_assert(offsetof(JORV_VIC_REG_s, VicIntRePrioritizeEn) == 0x70, "VicIntRePrioritizeEn");
static_assert(offsetof(JORV_VIC_REG_s, VicIntPriority) == 0x74, "VicIntPriority");
static_assert(offsetof(JORV_VIC_REG_s, VicIntPriority[5]) == 0x88, "VicIntPriority[5]");

// Indexed by IntID / 32. The pointers are constant, but the registers behind them are writable.
extern JORV_VIC_REG_s *const _pJorvVIC_Reg[3];

// Rewrites only the chosen line's field, through a read-modify-write of a word shared by up to six
// lines.
JORV_EXTERN_C int JorvCSL_VicIntSetPriority(JORV_VIC_INT_ID_e IntID, UINT32 Priority);
JORV_EXTERN_C int JorvCSL_VicIntConfig(JORV_VIC_INT_ID_e IntID, JORV_VIC_INT_CONFIG_e IntConfig);

#endif
