// Serial console on USART2 (PA2 TX, PA3 RX): 115200 baud, 8 data bits, no parity,
// 1 stop bit. Output only, blocking, no buffering.
#ifndef USART_H
#define USART_H

#include <stdint.h>

// Hexadecimal digits, upper case; a digit value 0 to 15 is its index.
static constexpr char HEX_CHARS[] = "0123456789ABCDEF";

extern "C" {

void USART2_Init(void);
void UART_SendChar(char b);                              // waits for room, then hands b over
void UART_SendStr(const char *string);                   // up to, not including, the first NUL
void UART_SendBufHex(const char *buf, uint16_t bufsize); // 2 x bufsize digits, high nibble first
void UART_SendHex8(uint8_t num);                         // always two digits

}

#endif
