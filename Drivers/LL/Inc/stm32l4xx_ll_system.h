// System-level operations: flash read latency and the port selection of the EXTI
// lines 0..15 (SYSCFG, which needs its clock LL_APB2_GRP1_PERIPH_SYSCFG).
#ifndef STM32L4XX_LL_SYSTEM_H
#define STM32L4XX_LL_SYSTEM_H

#include "stm32l4xx.h"

// Flash wait states (ACR LATENCY). Range 1: 0 up to 16 MHz, 1 to 32, 2 to 48, 3 to 64,
// 4 to 80 MHz; range 2: 0 up to 6 MHz, 1 to 12, 2 to 18, 3 to 26 MHz.
inline constexpr uint32_t LL_FLASH_LATENCY_0 = 0;
inline constexpr uint32_t LL_FLASH_LATENCY_1 = 1;
inline constexpr uint32_t LL_FLASH_LATENCY_2 = 2;
inline constexpr uint32_t LL_FLASH_LATENCY_3 = 3;
inline constexpr uint32_t LL_FLASH_LATENCY_4 = 4;

// Port of an EXTI line 0..15 (SYSCFG_EXTICRx field).
inline constexpr uint32_t LL_SYSCFG_EXTI_PORTA = 0;
inline constexpr uint32_t LL_SYSCFG_EXTI_PORTB = 1;
inline constexpr uint32_t LL_SYSCFG_EXTI_PORTC = 2;
inline constexpr uint32_t LL_SYSCFG_EXTI_PORTD = 3;
inline constexpr uint32_t LL_SYSCFG_EXTI_PORTE = 4;
inline constexpr uint32_t LL_SYSCFG_EXTI_PORTF = 5;
inline constexpr uint32_t LL_SYSCFG_EXTI_PORTG = 6;
inline constexpr uint32_t LL_SYSCFG_EXTI_PORTH = 7;

// EXTI line 0..15 whose port is selected: the line number.
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE0 = 0;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE1 = 1;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE2 = 2;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE3 = 3;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE4 = 4;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE5 = 5;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE6 = 6;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE7 = 7;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE8 = 8;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE9 = 9;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE10 = 10;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE11 = 11;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE12 = 12;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE13 = 13;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE14 = 14;
inline constexpr uint32_t LL_SYSCFG_EXTI_LINE15 = 15;

// Sets the flash read latency, LL_FLASH_LATENCY_0..4. Raise it before the clock rises,
// lower it only after the clock has come down.
static inline void LL_FLASH_SetLatency(uint32_t Latency) { MODIFY_REG(FLASH->ACR, FLASH_ACR_LATENCY, Latency); }

// Flash read latency in force, 0..4.
static inline uint32_t LL_FLASH_GetLatency(void) { return READ_BIT(FLASH->ACR, FLASH_ACR_LATENCY); }

// Connects EXTI line Line (LL_SYSCFG_EXTI_LINEn) to the same-numbered pin of Port
// (LL_SYSCFG_EXTI_PORTx). Takes effect only with the SYSCFG clock running.
static inline void LL_SYSCFG_SetEXTISource(uint32_t Port, uint32_t Line)
{
    const uint32_t shift = (Line & 3u) * SYSCFG_EXTICR_FIELD_WIDTH;
    MODIFY_REG(SYSCFG->EXTICR[(Line >> 2) & 3u], SYSCFG_EXTICR_FIELD << shift, (Port & SYSCFG_EXTICR_FIELD) << shift);
}

#endif
