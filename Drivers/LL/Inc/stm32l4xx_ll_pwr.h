// Power controller: backup-domain access, regulator range, low-power mode selection,
// internal wake-up line. Needs the PWR interface clock (LL_APB1_GRP1_PERIPH_PWR).
#ifndef STM32L4XX_LL_PWR_H
#define STM32L4XX_LL_PWR_H

#include "stm32l4xx.h"

// Regulator voltage range (CR1 VOS): range 1 up to 80 MHz, range 2 up to 26 MHz.
inline constexpr uint32_t LL_PWR_REGU_VOLTAGE_SCALE1 = 1u << PWR_CR1_VOS_Pos;
inline constexpr uint32_t LL_PWR_REGU_VOLTAGE_SCALE2 = 2u << PWR_CR1_VOS_Pos;

// Mode entered by the next WFI with SLEEPDEEP set (CR1 LPMS).
inline constexpr uint32_t LL_PWR_MODE_STOP0 = 0;
inline constexpr uint32_t LL_PWR_MODE_STOP1 = 1;
inline constexpr uint32_t LL_PWR_MODE_STOP2 = 2;
inline constexpr uint32_t LL_PWR_MODE_STANDBY = 3;
inline constexpr uint32_t LL_PWR_MODE_SHUTDOWN = 4;

// Opens write access to the backup domain (RTC, RCC_BDCR, backup registers).
static inline void LL_PWR_EnableBkUpAccess(void) { SET_BIT(PWR->CR1, PWR_CR1_DBP); }

// Closes write access to the backup domain.
static inline void LL_PWR_DisableBkUpAccess(void) { CLEAR_BIT(PWR->CR1, PWR_CR1_DBP); }

// Requests a regulator range: LL_PWR_REGU_VOLTAGE_SCALE1 or _SCALE2. When raising the
// range, wait for LL_PWR_IsActiveFlag_VOS() == 0 before raising the clock.
static inline void LL_PWR_SetRegulVoltageScaling(uint32_t VoltageScaling)
{
    MODIFY_REG(PWR->CR1, PWR_CR1_VOS, VoltageScaling);
}

// 1 while the regulator has not yet reached the requested range (SR2 VOSF).
static inline uint32_t LL_PWR_IsActiveFlag_VOS(void) { return READ_BIT(PWR->SR2, PWR_SR2_VOSF) ? 1u : 0u; }

// Writes LL_PWR_MODE_x into the 3-bit LPMS field; the other CR1 bits stay.
static inline void LL_PWR_SetPowerMode(uint32_t LowPowerMode) { MODIFY_REG(PWR->CR1, PWR_CR1_LPMS, LowPowerMode); }

// Lets the internal wake-up line (RTC wake-up and other internal sources) end
// Standby and Shutdown (CR3 EIWUL).
static inline void LL_PWR_EnableInternWU(void) { SET_BIT(PWR->CR3, PWR_CR3_EIWUL); }

#endif
