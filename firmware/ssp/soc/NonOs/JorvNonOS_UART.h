// Console on UART0: bring-up and a compact formatted print.
#ifndef JORV_NONOS_UART_H
#define JORV_NONOS_UART_H

#include "JorvTypes.h"

JORV_EXTERN_C void JorvNonOS_UartInit(void);
JORV_EXTERN_C void JorvNonOS_UartPutChar(char Char);
JORV_EXTERN_C int JorvNonOS_UartPrintf(const char *pFormatString, ...);

#endif
