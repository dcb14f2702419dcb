// Power controller layer: the delay word. Nothing in this program reads it
// yet; the clock getter keeps it current with the Cortex clock.
#include "JorvCSL_PWC.h"

// Volatile: no code of this program reads the word, yet it must hold the
// value for whoever inspects it.
static volatile UINT32 PwcDelayMS = 0;  // Cortex cycles per millisecond

void JorvCSL_PwcSetDelayTime(UINT32 Frequency)
{
    PwcDelayMS = Frequency / 1000;
}
