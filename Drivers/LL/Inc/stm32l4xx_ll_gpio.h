// GPIO ports: pin configuration and pin levels. Pin arguments are masks of
// LL_GPIO_PIN_x and may name several pins of one port at once.
#ifndef STM32L4XX_LL_GPIO_H
#define STM32L4XX_LL_GPIO_H

#include "stm32l4xx.h"

inline constexpr uint32_t LL_GPIO_PIN_0 = 1u << 0;
inline constexpr uint32_t LL_GPIO_PIN_1 = 1u << 1;
inline constexpr uint32_t LL_GPIO_PIN_2 = 1u << 2;
inline constexpr uint32_t LL_GPIO_PIN_3 = 1u << 3;
inline constexpr uint32_t LL_GPIO_PIN_4 = 1u << 4;
inline constexpr uint32_t LL_GPIO_PIN_5 = 1u << 5;
inline constexpr uint32_t LL_GPIO_PIN_6 = 1u << 6;
inline constexpr uint32_t LL_GPIO_PIN_7 = 1u << 7;
inline constexpr uint32_t LL_GPIO_PIN_8 = 1u << 8;
inline constexpr uint32_t LL_GPIO_PIN_9 = 1u << 9;
inline constexpr uint32_t LL_GPIO_PIN_10 = 1u << 10;
inline constexpr uint32_t LL_GPIO_PIN_11 = 1u << 11;
inline constexpr uint32_t LL_GPIO_PIN_12 = 1u << 12;
inline constexpr uint32_t LL_GPIO_PIN_13 = 1u << 13;
inline constexpr uint32_t LL_GPIO_PIN_14 = 1u << 14;
inline constexpr uint32_t LL_GPIO_PIN_15 = 1u << 15;
inline constexpr uint32_t LL_GPIO_PIN_ALL = 0xFFFFu;

// MODER, 2 bits per pin.
inline constexpr uint32_t LL_GPIO_MODE_INPUT = 0;
inline constexpr uint32_t LL_GPIO_MODE_OUTPUT = 1;
inline constexpr uint32_t LL_GPIO_MODE_ALTERNATE = 2;
inline constexpr uint32_t LL_GPIO_MODE_ANALOG = 3;
// OTYPER, 1 bit per pin.
inline constexpr uint32_t LL_GPIO_OUTPUT_PUSHPULL = 0;
inline constexpr uint32_t LL_GPIO_OUTPUT_OPENDRAIN = 1;
// OSPEEDR, 2 bits per pin.
inline constexpr uint32_t LL_GPIO_SPEED_FREQ_LOW = 0;
inline constexpr uint32_t LL_GPIO_SPEED_FREQ_MEDIUM = 1;
inline constexpr uint32_t LL_GPIO_SPEED_FREQ_HIGH = 2;
inline constexpr uint32_t LL_GPIO_SPEED_FREQ_VERY_HIGH = 3;
// PUPDR, 2 bits per pin.
inline constexpr uint32_t LL_GPIO_PULL_NO = 0;
inline constexpr uint32_t LL_GPIO_PULL_UP = 1;
inline constexpr uint32_t LL_GPIO_PULL_DOWN = 2;
// AFRL/AFRH, 4 bits per pin.
inline constexpr uint32_t LL_GPIO_AF_0 = 0;
inline constexpr uint32_t LL_GPIO_AF_1 = 1;
inline constexpr uint32_t LL_GPIO_AF_2 = 2;
inline constexpr uint32_t LL_GPIO_AF_3 = 3;
inline constexpr uint32_t LL_GPIO_AF_4 = 4;
inline constexpr uint32_t LL_GPIO_AF_5 = 5;
inline constexpr uint32_t LL_GPIO_AF_6 = 6;
inline constexpr uint32_t LL_GPIO_AF_7 = 7;
inline constexpr uint32_t LL_GPIO_AF_8 = 8;
inline constexpr uint32_t LL_GPIO_AF_9 = 9;
inline constexpr uint32_t LL_GPIO_AF_10 = 10;
inline constexpr uint32_t LL_GPIO_AF_11 = 11;
inline constexpr uint32_t LL_GPIO_AF_12 = 12;
inline constexpr uint32_t LL_GPIO_AF_13 = 13;
inline constexpr uint32_t LL_GPIO_AF_14 = 14;
inline constexpr uint32_t LL_GPIO_AF_15 = 15;

// Set-up record of LL_GPIO_Init.
struct LL_GPIO_InitTypeDef {
    uint32_t Pin;        // LL_GPIO_PIN_x mask, one or more pins
    uint32_t Mode;       // LL_GPIO_MODE_x
    uint32_t Speed;      // LL_GPIO_SPEED_FREQ_x (outputs and alternate functions)
    uint32_t OutputType; // LL_GPIO_OUTPUT_x (outputs and alternate functions)
    uint32_t Pull;       // LL_GPIO_PULL_x
    uint32_t Alternate;  // LL_GPIO_AF_x (alternate function mode)
};

// Field masks of per-pin registers: each set bit n of the 16-bit pin mask becomes
// bit 2n (2-bit fields) or bit 4n (4-bit fields, from the low or high byte).
constexpr uint32_t ll_gpio_spread2(uint32_t pins)
{
    pins &= 0xFFFFu;
    pins = (pins | (pins << 8)) & 0x00FF00FFu;
    pins = (pins | (pins << 4)) & 0x0F0F0F0Fu;
    pins = (pins | (pins << 2)) & 0x33333333u;
    return (pins | (pins << 1)) & 0x55555555u;
}
constexpr uint32_t ll_gpio_spread4(uint32_t pins8)
{
    pins8 &= 0xFFu;
    pins8 = (pins8 | (pins8 << 12)) & 0x000F000Fu;
    pins8 = (pins8 | (pins8 << 6)) & 0x03030303u;
    return (pins8 | (pins8 << 3)) & 0x11111111u;
}
static_assert(ll_gpio_spread2(LL_GPIO_PIN_13) == 1u << 26);
static_assert(ll_gpio_spread2(LL_GPIO_PIN_4 | LL_GPIO_PIN_8) == ((1u << 8) | (1u << 16)));
static_assert(ll_gpio_spread4(LL_GPIO_PIN_7 >> 0) == 1u << 28);
static_assert(ll_gpio_spread4(0x05u) == ((1u << 0) | (1u << 8)));

// ---- Configuration ----
static inline void LL_GPIO_SetPinMode(GPIO_TypeDef *GPIOx, uint32_t Pin, uint32_t Mode)
{
    const uint32_t lsb = ll_gpio_spread2(Pin);
    MODIFY_REG(GPIOx->MODER, lsb * 3u, lsb * (Mode & 3u));
}
static inline void LL_GPIO_SetPinOutputType(GPIO_TypeDef *GPIOx, uint32_t PinMask, uint32_t OutputType)
{
    MODIFY_REG(GPIOx->OTYPER, PinMask & 0xFFFFu, (PinMask & 0xFFFFu) * (OutputType & 1u));
}
static inline void LL_GPIO_SetPinSpeed(GPIO_TypeDef *GPIOx, uint32_t Pin, uint32_t Speed)
{
    const uint32_t lsb = ll_gpio_spread2(Pin);
    MODIFY_REG(GPIOx->OSPEEDR, lsb * 3u, lsb * (Speed & 3u));
}
static inline void LL_GPIO_SetPinPull(GPIO_TypeDef *GPIOx, uint32_t Pin, uint32_t Pull)
{
    const uint32_t lsb = ll_gpio_spread2(Pin);
    MODIFY_REG(GPIOx->PUPDR, lsb * 3u, lsb * (Pull & 3u));
}
// Alternate function of pins 0..7.
static inline void LL_GPIO_SetAFPin_0_7(GPIO_TypeDef *GPIOx, uint32_t Pin, uint32_t Alternate)
{
    const uint32_t lsb = ll_gpio_spread4(Pin);
    MODIFY_REG(GPIOx->AFR[0], lsb * 0xFu, lsb * (Alternate & 0xFu));
}
// Alternate function of pins 8..15.
static inline void LL_GPIO_SetAFPin_8_15(GPIO_TypeDef *GPIOx, uint32_t Pin, uint32_t Alternate)
{
    const uint32_t lsb = ll_gpio_spread4(Pin >> 8);
    MODIFY_REG(GPIOx->AFR[1], lsb * 0xFu, lsb * (Alternate & 0xFu));
}

// ---- Levels ----
// 1 when every given pin reads high.
static inline uint32_t LL_GPIO_IsInputPinSet(const GPIO_TypeDef *GPIOx, uint32_t PinMask)
{
    return (READ_BIT(GPIOx->IDR, PinMask) == PinMask) ? 1u : 0u;
}
// Drives the given pins high in one write to BSRR; other pins are untouched.
static inline void LL_GPIO_SetOutputPin(GPIO_TypeDef *GPIOx, uint32_t PinMask) { WRITE_REG(GPIOx->BSRR, PinMask); }
// Drives the given pins low in one write to BRR; other pins are untouched.
static inline void LL_GPIO_ResetOutputPin(GPIO_TypeDef *GPIOx, uint32_t PinMask) { WRITE_REG(GPIOx->BRR, PinMask); }

extern "C" {

// Configures the record's pins: speed and output type (output and alternate modes),
// pull, alternate function (alternate mode), then the mode last, so a pin changes
// function only once it is fully set up. Returns ERROR, writing nothing, for an empty
// pin mask or a field outside its constants.
ErrorStatus LL_GPIO_Init(GPIO_TypeDef *GPIOx, const LL_GPIO_InitTypeDef *GPIO_InitStruct);

}

#endif
