// External interrupt/event controller: lines 0..31 in the registers of group 1,
// lines 32..39 in group 2. Line masks are OR-able.
#ifndef STM32L4XX_LL_EXTI_H
#define STM32L4XX_LL_EXTI_H

#include "stm32l4xx.h"

inline constexpr uint32_t LL_EXTI_LINE_NONE = 0;
inline constexpr uint32_t LL_EXTI_LINE_0 = 1u << 0;   // GPIO pin 0 of the port chosen in SYSCFG
inline constexpr uint32_t LL_EXTI_LINE_1 = 1u << 1;
inline constexpr uint32_t LL_EXTI_LINE_2 = 1u << 2;
inline constexpr uint32_t LL_EXTI_LINE_3 = 1u << 3;
inline constexpr uint32_t LL_EXTI_LINE_4 = 1u << 4;
inline constexpr uint32_t LL_EXTI_LINE_5 = 1u << 5;
inline constexpr uint32_t LL_EXTI_LINE_6 = 1u << 6;
inline constexpr uint32_t LL_EXTI_LINE_7 = 1u << 7;
inline constexpr uint32_t LL_EXTI_LINE_8 = 1u << 8;
inline constexpr uint32_t LL_EXTI_LINE_9 = 1u << 9;
inline constexpr uint32_t LL_EXTI_LINE_10 = 1u << 10;
inline constexpr uint32_t LL_EXTI_LINE_11 = 1u << 11;
inline constexpr uint32_t LL_EXTI_LINE_12 = 1u << 12;
inline constexpr uint32_t LL_EXTI_LINE_13 = 1u << 13;
inline constexpr uint32_t LL_EXTI_LINE_14 = 1u << 14;
inline constexpr uint32_t LL_EXTI_LINE_15 = 1u << 15;
inline constexpr uint32_t LL_EXTI_LINE_16 = 1u << 16; // PVD
inline constexpr uint32_t LL_EXTI_LINE_18 = 1u << 18; // RTC alarms
inline constexpr uint32_t LL_EXTI_LINE_19 = 1u << 19; // RTC tamper, time stamp, LSE CSS
inline constexpr uint32_t LL_EXTI_LINE_20 = 1u << 20; // RTC wake-up timer

inline constexpr uint8_t LL_EXTI_MODE_IT = 0;         // interrupt only
inline constexpr uint8_t LL_EXTI_MODE_EVENT = 1;      // event only
inline constexpr uint8_t LL_EXTI_MODE_IT_EVENT = 2;   // both

inline constexpr uint8_t LL_EXTI_TRIGGER_NONE = 0;
inline constexpr uint8_t LL_EXTI_TRIGGER_RISING = 1;
inline constexpr uint8_t LL_EXTI_TRIGGER_FALLING = 2;
inline constexpr uint8_t LL_EXTI_TRIGGER_RISING_FALLING = 3;

// Set-up record of LL_EXTI_Init.
struct LL_EXTI_InitTypeDef {
    uint32_t Line_0_31;          // LL_EXTI_LINE_x masks of lines 0..31
    uint32_t Line_32_63;         // masks of lines 32..39 (bit n - 32)
    FunctionalState LineCommand; // ENABLE: configure the lines; DISABLE: mask them
    uint8_t Mode;                // LL_EXTI_MODE_x
    uint8_t Trigger;             // LL_EXTI_TRIGGER_x (configurable lines only)
};

// ---- Lines 0..31 ----
static inline void LL_EXTI_EnableIT_0_31(uint32_t ExtiLine) { SET_BIT(EXTI->IMR1, ExtiLine); }
static inline void LL_EXTI_DisableIT_0_31(uint32_t ExtiLine) { CLEAR_BIT(EXTI->IMR1, ExtiLine); }
static inline void LL_EXTI_EnableEvent_0_31(uint32_t ExtiLine) { SET_BIT(EXTI->EMR1, ExtiLine); }
static inline void LL_EXTI_DisableEvent_0_31(uint32_t ExtiLine) { CLEAR_BIT(EXTI->EMR1, ExtiLine); }
static inline void LL_EXTI_EnableRisingTrig_0_31(uint32_t ExtiLine) { SET_BIT(EXTI->RTSR1, ExtiLine); }
static inline void LL_EXTI_DisableRisingTrig_0_31(uint32_t ExtiLine) { CLEAR_BIT(EXTI->RTSR1, ExtiLine); }
static inline void LL_EXTI_EnableFallingTrig_0_31(uint32_t ExtiLine) { SET_BIT(EXTI->FTSR1, ExtiLine); }
static inline void LL_EXTI_DisableFallingTrig_0_31(uint32_t ExtiLine) { CLEAR_BIT(EXTI->FTSR1, ExtiLine); }
// 1 when every given line is pending.
static inline uint32_t LL_EXTI_IsActiveFlag_0_31(uint32_t ExtiLine)
{
    return (READ_BIT(EXTI->PR1, ExtiLine) == ExtiLine) ? 1u : 0u;
}
// Clears the pending flag of the given lines (write 1; other lines untouched).
static inline void LL_EXTI_ClearFlag_0_31(uint32_t ExtiLine) { WRITE_REG(EXTI->PR1, ExtiLine); }

// ---- Lines 32..39 ----
static inline void LL_EXTI_EnableIT_32_63(uint32_t ExtiLine) { SET_BIT(EXTI->IMR2, ExtiLine); }
static inline void LL_EXTI_DisableIT_32_63(uint32_t ExtiLine) { CLEAR_BIT(EXTI->IMR2, ExtiLine); }
static inline void LL_EXTI_EnableEvent_32_63(uint32_t ExtiLine) { SET_BIT(EXTI->EMR2, ExtiLine); }
static inline void LL_EXTI_DisableEvent_32_63(uint32_t ExtiLine) { CLEAR_BIT(EXTI->EMR2, ExtiLine); }
static inline void LL_EXTI_EnableRisingTrig_32_63(uint32_t ExtiLine) { SET_BIT(EXTI->RTSR2, ExtiLine); }
static inline void LL_EXTI_DisableRisingTrig_32_63(uint32_t ExtiLine) { CLEAR_BIT(EXTI->RTSR2, ExtiLine); }
static inline void LL_EXTI_EnableFallingTrig_32_63(uint32_t ExtiLine) { SET_BIT(EXTI->FTSR2, ExtiLine); }
static inline void LL_EXTI_DisableFallingTrig_32_63(uint32_t ExtiLine) { CLEAR_BIT(EXTI->FTSR2, ExtiLine); }

extern "C" {

// Configures the record's lines: with ENABLE, interrupt and/or event mask per Mode and
// the edge(s) per Trigger (TRIGGER_NONE leaves the edges alone); with DISABLE, masks
// their interrupt and event. Returns ERROR, writing nothing, for a Mode or Trigger
// outside its constants.
ErrorStatus LL_EXTI_Init(const LL_EXTI_InitTypeDef *EXTI_InitStruct);

}

#endif
