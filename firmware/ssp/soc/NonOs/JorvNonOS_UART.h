// Console on UART0: bring-up and a compact formatted print.
#ifndef JORV_NONOS_UART_H
#define JORV_NONOS_UART_H

#include "JorvTypes.h"

// Brings the console up once: UART pins, UART clock (24 MHz / 13), 8 data
// bits, no parity, one stop bit, no flow control, divisor latch 1.
JORV_EXTERN_C void JorvNonOS_UartInit(void);

// Waits for the transmitter to be empty, then sends one byte.
JORV_EXTERN_C void JorvNonOS_UartPutChar(char Char);

// Sends the formatted text byte by byte: %c %d %u %o %x %p %s %% with the
// '-', '0' and '#' flags, a width and a precision for %s (see the grammar
// in the source). Always returns 0.
JORV_EXTERN_C int JorvNonOS_UartPrintf(const char *pFormatString, ...);

#endif
