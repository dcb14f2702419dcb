// Vectored interrupt controllers: the handler table is filled but never
// dispatched, since the processor keeps IRQ and FIQ masked for the whole run.
#include "JorvRTSL_VIC.h"

JORV_VIC_ISR_f JorvVIC_IsrTable[JORV_NUM_VIC_INTERRUPT];

// Hooks a handler to a line and programs its priority and trigger.
// Returns -1, writing nothing, for a line above 95, a null handler or a line
// that already has a handler.
int JorvRTSL_VicIsrHook(JORV_VIC_INT_ID_e IntID, UINT32 Priority,
                        JORV_VIC_INT_CONFIG_e IntConfig, JORV_VIC_ISR_f IsrEntry)
{
    if (IntID >= JORV_NUM_VIC_INTERRUPT || IsrEntry == nullptr) {
        return -1;
    }
    if (JorvVIC_IsrTable[IntID] != nullptr) {
        return -1;
    }
    JorvCSL_VicIntSetPriority(IntID, Priority);
    JorvCSL_VicIntConfig(IntID, IntConfig);
    JorvVIC_IsrTable[IntID] = IsrEntry;
    return 0;
}

int JorvRTSL_VicIntEnable(JORV_VIC_INT_ID_e IntID)
{
    if (IntID >= JORV_NUM_VIC_INTERRUPT) {
        return -1;
    }
    JORV_VIC_REG_s *pVic = _pJorvVIC_Reg[IntID / 32];
    JORV_VIC_INT_INDEX_REG_u EnInt;
    EnInt.Data = pVic->VicIntEnINT.Data;
    EnInt.Bits.IntEnInt = IntID % 32;
    pVic->VicIntEnINT.Data = EnInt.Data;
    return 0;
}
