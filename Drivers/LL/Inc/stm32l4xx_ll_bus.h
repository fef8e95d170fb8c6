// Bus clock enables of the peripherals (RCC AHBxENR / APBxENR).
#ifndef STM32L4XX_LL_BUS_H
#define STM32L4XX_LL_BUS_H

#include "stm32l4xx.h"

inline constexpr uint32_t LL_AHB2_GRP1_PERIPH_GPIOA = RCC_AHB2ENR_GPIOAEN;
inline constexpr uint32_t LL_AHB2_GRP1_PERIPH_GPIOB = RCC_AHB2ENR_GPIOBEN;
inline constexpr uint32_t LL_AHB2_GRP1_PERIPH_GPIOC = RCC_AHB2ENR_GPIOCEN;
inline constexpr uint32_t LL_AHB2_GRP1_PERIPH_GPIOD = RCC_AHB2ENR_GPIODEN;
inline constexpr uint32_t LL_AHB2_GRP1_PERIPH_GPIOE = RCC_AHB2ENR_GPIOEEN;
inline constexpr uint32_t LL_AHB2_GRP1_PERIPH_GPIOF = RCC_AHB2ENR_GPIOFEN;
inline constexpr uint32_t LL_AHB2_GRP1_PERIPH_GPIOG = RCC_AHB2ENR_GPIOGEN;
inline constexpr uint32_t LL_AHB2_GRP1_PERIPH_GPIOH = RCC_AHB2ENR_GPIOHEN;

inline constexpr uint32_t LL_APB1_GRP1_PERIPH_USART2 = RCC_APB1ENR1_USART2EN;
inline constexpr uint32_t LL_APB1_GRP1_PERIPH_PWR = RCC_APB1ENR1_PWREN;

inline constexpr uint32_t LL_APB2_GRP1_PERIPH_SYSCFG = RCC_APB2ENR_SYSCFGEN;
inline constexpr uint32_t LL_APB2_GRP1_PERIPH_SPI1 = RCC_APB2ENR_SPI1EN;
inline constexpr uint32_t LL_APB2_GRP1_PERIPH_USART1 = RCC_APB2ENR_USART1EN;

// Each enable reads the register back: the read completes only once the write has
// reached RCC, so the peripheral is clocked when the call returns.

// Starts the clocks of the given AHB2 peripherals (LL_AHB2_GRP1_PERIPH_x, OR-able).
static inline void LL_AHB2_GRP1_EnableClock(uint32_t Periphs)
{
    SET_BIT(RCC->AHB2ENR, Periphs);
    (void)READ_BIT(RCC->AHB2ENR, Periphs);
}

// Starts the clocks of the given APB1 peripherals, register 1 (LL_APB1_GRP1_PERIPH_x).
static inline void LL_APB1_GRP1_EnableClock(uint32_t Periphs)
{
    SET_BIT(RCC->APB1ENR1, Periphs);
    (void)READ_BIT(RCC->APB1ENR1, Periphs);
}

// Starts the clocks of the given APB2 peripherals (LL_APB2_GRP1_PERIPH_x).
static inline void LL_APB2_GRP1_EnableClock(uint32_t Periphs)
{
    SET_BIT(RCC->APB2ENR, Periphs);
    (void)READ_BIT(RCC->APB2ENR, Periphs);
}

#endif
