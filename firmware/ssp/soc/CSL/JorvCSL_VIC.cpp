// Vectored interrupt controllers: priority and trigger programming.
#include "JorvCSL_VIC.h"

JORV_VIC_REG_s *const _pJorvVIC_Reg[3] = {
    (JORV_VIC_REG_s *)0xE0003000u,
    (JORV_VIC_REG_s *)0xE0010000u,
    (JORV_VIC_REG_s *)0xE001C000u,
};

static constexpr UINT32 kLinesPerController = 32;
static constexpr UINT32 kFieldsPerPriorityReg = 6;
static constexpr UINT32 kPriorityFieldBits = 5;
static constexpr UINT32 kPriorityFieldMask = 0x1F;

// Sets the 5-bit priority field of one line, then pulses the re-prioritise
// bit so the controller takes the new value. Returns 0.
int JorvCSL_VicIntSetPriority(JORV_VIC_INT_ID_e IntID, UINT32 Priority)
{
    JORV_VIC_REG_s *pVic = _pJorvVIC_Reg[IntID / kLinesPerController];
    UINT32 Line = IntID % kLinesPerController;
    UINT32 Shift = (Line % kFieldsPerPriorityReg) * kPriorityFieldBits;
    volatile UINT32 *pPriority = &pVic->VicIntPriority[Line / kFieldsPerPriorityReg];

    // A priority above 31 keeps only its low five bits, so it can never spill
    // into the field of the neighbouring line.
    UINT32 Word = *pPriority;
    Word &= ~(kPriorityFieldMask << Shift);
    Word |= (Priority & kPriorityFieldMask) << Shift;
    *pPriority = Word;

    JORV_VIC_REPRIORITIZE_REG_u RePrioritize;
    RePrioritize.Data = pVic->VicIntRePrioritizeEn.Data;
    RePrioritize.Bits.IntRePrioitize = 1;
    pVic->VicIntRePrioritizeEn.Data = RePrioritize.Data;
    RePrioritize.Data = pVic->VicIntRePrioritizeEn.Data;
    RePrioritize.Bits.IntRePrioitize = 0;
    pVic->VicIntRePrioritizeEn.Data = RePrioritize.Data;
    return 0;
}

// Programs a line's trigger type through the write-index registers (each
// takes the local line number as a whole word). Level triggers leave the
// both-edges bit alone, the both-edges trigger leaves the event bit alone; an
// unknown type writes nothing. Returns 0.
int JorvCSL_VicIntConfig(JORV_VIC_INT_ID_e IntID, JORV_VIC_INT_CONFIG_e IntConfig)
{
    JORV_VIC_REG_s *pVic = _pJorvVIC_Reg[IntID / kLinesPerController];
    UINT32 Line = IntID % kLinesPerController;

    switch (IntConfig) {
    case JORV_VIC_INT_HIGH_LEVEL_TRIGGER:
        pVic->VicIntSenseInt.Data = Line;
        pVic->VicIntEvtInt.Data = Line;
        break;
    case JORV_VIC_INT_LOW_LEVEL_TRIGGER:
        pVic->VicIntSenseInt.Data = Line;
        pVic->VicIntEvtClrInt.Data = Line;
        break;
    case JORV_VIC_INT_RISING_EDGE_TRIGGER:
        pVic->VicIntSenseClrInt.Data = Line;
        pVic->VicIntBothEdgeClrInt.Data = Line;
        pVic->VicIntEvtInt.Data = Line;
        break;
    case JORV_VIC_INT_FALLING_EDGE_TRIGGER:
        pVic->VicIntSenseClrInt.Data = Line;
        pVic->VicIntBothEdgeClrInt.Data = Line;
        pVic->VicIntEvtClrInt.Data = Line;
        break;
    case JORV_VIC_INT_BOTH_EDGE_TRIGGER:
        pVic->VicIntSenseClrInt.Data = Line;
        pVic->VicIntBothEdgeInt.Data = Line;
        break;
    default:
        break;
    }
    return 0;
}
