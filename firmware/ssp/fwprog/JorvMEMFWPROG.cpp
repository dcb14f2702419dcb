// The programmer's main flow.
//
// For now a short bring-up: pins and console, then the banner, then the
// jump to address 0.
#include "JorvBSP_GpioPinTable.h"
#include "JorvNonOS_UART.h"
#include "JorvRTSL_Cache.h"
#include "JorvRTSL_GPIO.h"
#include "JorvRTSL_PLL.h"

#define MEMFWPROG_DASHES "----------------------------------------------------------------"
static_assert(sizeof(MEMFWPROG_DASHES) == 65, "64 dashes");

#define MEMFWPROG_LOGO                          \
    "\r\n" MEMFWPROG_DASHES "\r\n"              \
    " NAND Flash Programming Utility"           \
    "\r\n"                                      \
    " fwprog: open NAND firmware programmer project" \
    "\r\n" MEMFWPROG_DASHES "\r\n"

// Leaves the program: a plain branch to address 0 in ARM state.
[[noreturn]] static void JumpToAddressZero(void)
{
    asm volatile("mov r0, #0\n\tbx r0" ::: "memory");
    __builtin_unreachable();
}

int main(void)
{
    JorvRTSL_CacheInvalidateEntireDataCache();
    // Clocks first: the NAND timing is computed from the core clock.
    JorvRTSL_PllInit(24000000, NULL);
    JorvRTSL_PllSetCoreClk(216000000);
    JorvRTSL_PllSetIdspClk(264000000);
    JorvRTSL_PllSetCortexClk(504000000);
    JorvRTSL_GpioInit(&GpioPinGrpConfig);
    JorvNonOS_UartInit();
    JorvNonOS_UartPrintf("\x1b[4l");
    JorvNonOS_UartPrintf("\r\n");
    JorvNonOS_UartPrintf(MEMFWPROG_LOGO);
    JumpToAddressZero();
}
