// USART low-layer operations (asynchronous use, polled).
// Register facts: CR1 0x00, CR2 0x04, CR3 0x08, BRR 0x0C, ISR 0x1C, TDR 0x28.
#ifndef STM32L4XX_LL_USART_H
#define STM32L4XX_LL_USART_H

#include <stdint.h>

#include "stm32l4xx.h"

// Set-up record of LL_USART_Init. Every field but BaudRate takes a constant below.
struct LL_USART_InitTypeDef {
    uint32_t BaudRate;            // bit/s; BRR becomes the nearest integer of kernel clock / BaudRate (x2 with OVER8)
    uint32_t DataWidth;           // LL_USART_DATAWIDTH_7B, _8B, _9B
    uint32_t StopBits;            // LL_USART_STOPBITS_0_5, _1, _1_5, _2
    uint32_t Parity;              // LL_USART_PARITY_NONE, _EVEN, _ODD
    uint32_t TransferDirection;   // LL_USART_DIRECTION_NONE, _RX, _TX, _TX_RX
    uint32_t HardwareFlowControl; // LL_USART_HWCONTROL_NONE, _RTS, _CTS, _RTS_CTS
    uint32_t OverSampling;        // LL_USART_OVERSAMPLING_16 or _8
};

// Word length (CR1 M1:M0 = 10 7 bits, 00 8 bits, 01 9 bits), parity included.
inline constexpr uint32_t LL_USART_DATAWIDTH_7B = USART_CR1_M1;
inline constexpr uint32_t LL_USART_DATAWIDTH_8B = 0;
inline constexpr uint32_t LL_USART_DATAWIDTH_9B = USART_CR1_M0;

// Stop bits (CR2 STOP: 00 1, 01 0.5, 10 2, 11 1.5).
inline constexpr uint32_t LL_USART_STOPBITS_0_5 = 1u << USART_CR2_STOP_Pos;
inline constexpr uint32_t LL_USART_STOPBITS_1   = 0;
inline constexpr uint32_t LL_USART_STOPBITS_1_5 = 3u << USART_CR2_STOP_Pos;
inline constexpr uint32_t LL_USART_STOPBITS_2   = 2u << USART_CR2_STOP_Pos;

// Parity (CR1 PCE, PS).
inline constexpr uint32_t LL_USART_PARITY_NONE = 0;
inline constexpr uint32_t LL_USART_PARITY_EVEN = USART_CR1_PCE;
inline constexpr uint32_t LL_USART_PARITY_ODD  = USART_CR1_PCE | USART_CR1_PS;

// Transfer direction (CR1 TE, RE).
inline constexpr uint32_t LL_USART_DIRECTION_NONE  = 0;
inline constexpr uint32_t LL_USART_DIRECTION_RX    = USART_CR1_RE;
inline constexpr uint32_t LL_USART_DIRECTION_TX    = USART_CR1_TE;
inline constexpr uint32_t LL_USART_DIRECTION_TX_RX = USART_CR1_TE | USART_CR1_RE;

// Hardware flow control (CR3 RTSE, CTSE).
inline constexpr uint32_t LL_USART_HWCONTROL_NONE    = 0;
inline constexpr uint32_t LL_USART_HWCONTROL_RTS     = USART_CR3_RTSE;
inline constexpr uint32_t LL_USART_HWCONTROL_CTS     = USART_CR3_CTSE;
inline constexpr uint32_t LL_USART_HWCONTROL_RTS_CTS = USART_CR3_RTSE | USART_CR3_CTSE;

// Oversampling (CR1 OVER8).
inline constexpr uint32_t LL_USART_OVERSAMPLING_16 = 0;
inline constexpr uint32_t LL_USART_OVERSAMPLING_8  = USART_CR1_OVER8;

extern "C" {

// Writes the frame format, direction, flow control and baud-rate divider from the
// record, while the USART is disabled; the divider comes from the instance's kernel
// clock as it runs at the time of the call (USART2: CCIPR.USART2SEL). Returns ERROR
// and writes nothing when the USART is enabled, when the instance is not USART2, or
// when the divider cannot be had (kernel clock stopped, baud rate 0, divider outside
// 16 to 65535). Never enables the USART.
ErrorStatus LL_USART_Init(USART_TypeDef *USARTx, const LL_USART_InitTypeDef *USART_InitStruct);

}

// Switches the USART on (CR1 UE).
static inline void LL_USART_Enable(USART_TypeDef *USARTx) { SET_BIT(USARTx->CR1, USART_CR1_UE); }

// 1 while the USART is enabled.
static inline uint32_t LL_USART_IsEnabled(const USART_TypeDef *USARTx)
{
    return READ_BIT(USARTx->CR1, USART_CR1_UE) ? 1u : 0u;
}

// Plain asynchronous mode: no clock output, no LIN, smart-card, IrDA or half-duplex.
static inline void LL_USART_ConfigAsyncMode(USART_TypeDef *USARTx)
{
    CLEAR_BIT(USARTx->CR2, USART_CR2_LINEN | USART_CR2_CLKEN);
    CLEAR_BIT(USARTx->CR3, USART_CR3_SCEN | USART_CR3_IREN | USART_CR3_HDSEL);
}

// 1 while the transmit data register is empty (cleared by a write to TDR).
static inline uint32_t LL_USART_IsActiveFlag_TXE(const USART_TypeDef *USARTx)
{
    return READ_BIT(USARTx->ISR, USART_ISR_TXE) ? 1u : 0u;
}

// 1 once the last frame has left the line (stop bit included) and nothing waits in TDR.
static inline uint32_t LL_USART_IsActiveFlag_TC(const USART_TypeDef *USARTx)
{
    return READ_BIT(USARTx->ISR, USART_ISR_TC) ? 1u : 0u;
}

// Hands one byte to the transmitter.
static inline void LL_USART_TransmitData8(USART_TypeDef *USARTx, uint8_t Value) { WRITE_REG(USARTx->TDR, Value); }

#endif
