// RTC: write protection, initialisation mode, prescalers, wake-up timer, backup
// registers. Every write needs backup-domain access (LL_PWR_EnableBkUpAccess); all but
// the ISR flags and the backup registers also need the protection lifted.
#ifndef STM32L4XX_LL_RTC_H
#define STM32L4XX_LL_RTC_H

#include "stm32l4xx.h"

// Wake-up timer clock (CR WUCKSEL).
inline constexpr uint32_t LL_RTC_WAKEUPCLOCK_DIV_16 = 0u << RTC_CR_WUCKSEL_Pos;      // RTCCLK / 16
inline constexpr uint32_t LL_RTC_WAKEUPCLOCK_DIV_8 = 1u << RTC_CR_WUCKSEL_Pos;       // RTCCLK / 8
inline constexpr uint32_t LL_RTC_WAKEUPCLOCK_DIV_4 = 2u << RTC_CR_WUCKSEL_Pos;       // RTCCLK / 4
inline constexpr uint32_t LL_RTC_WAKEUPCLOCK_DIV_2 = 3u << RTC_CR_WUCKSEL_Pos;       // RTCCLK / 2
inline constexpr uint32_t LL_RTC_WAKEUPCLOCK_CKSPRE = 4u << RTC_CR_WUCKSEL_Pos;      // ck_spre, 1 Hz
inline constexpr uint32_t LL_RTC_WAKEUPCLOCK_CKSPRE_WUT = 6u << RTC_CR_WUCKSEL_Pos;  // ck_spre, 2^16 added to WUT

// Backup register index, 0..31.
inline constexpr uint32_t LL_RTC_BKP_DR0 = 0;
inline constexpr uint32_t LL_RTC_BKP_DR1 = 1;
inline constexpr uint32_t LL_RTC_BKP_DR2 = 2;
inline constexpr uint32_t LL_RTC_BKP_DR3 = 3;
inline constexpr uint32_t LL_RTC_BKP_DR4 = 4;
inline constexpr uint32_t LL_RTC_BKP_DR5 = 5;
inline constexpr uint32_t LL_RTC_BKP_DR6 = 6;
inline constexpr uint32_t LL_RTC_BKP_DR7 = 7;
inline constexpr uint32_t LL_RTC_BKP_DR8 = 8;
inline constexpr uint32_t LL_RTC_BKP_DR9 = 9;
inline constexpr uint32_t LL_RTC_BKP_DR10 = 10;
inline constexpr uint32_t LL_RTC_BKP_DR11 = 11;
inline constexpr uint32_t LL_RTC_BKP_DR12 = 12;
inline constexpr uint32_t LL_RTC_BKP_DR13 = 13;
inline constexpr uint32_t LL_RTC_BKP_DR14 = 14;
inline constexpr uint32_t LL_RTC_BKP_DR15 = 15;
inline constexpr uint32_t LL_RTC_BKP_DR16 = 16;
inline constexpr uint32_t LL_RTC_BKP_DR17 = 17;
inline constexpr uint32_t LL_RTC_BKP_DR18 = 18;
inline constexpr uint32_t LL_RTC_BKP_DR19 = 19;
inline constexpr uint32_t LL_RTC_BKP_DR20 = 20;
inline constexpr uint32_t LL_RTC_BKP_DR21 = 21;
inline constexpr uint32_t LL_RTC_BKP_DR22 = 22;
inline constexpr uint32_t LL_RTC_BKP_DR23 = 23;
inline constexpr uint32_t LL_RTC_BKP_DR24 = 24;
inline constexpr uint32_t LL_RTC_BKP_DR25 = 25;
inline constexpr uint32_t LL_RTC_BKP_DR26 = 26;
inline constexpr uint32_t LL_RTC_BKP_DR27 = 27;
inline constexpr uint32_t LL_RTC_BKP_DR28 = 28;
inline constexpr uint32_t LL_RTC_BKP_DR29 = 29;
inline constexpr uint32_t LL_RTC_BKP_DR30 = 30;
inline constexpr uint32_t LL_RTC_BKP_DR31 = 31;

// ---- Write protection (WPR key) ----
static inline void LL_RTC_DisableWriteProtection(RTC_TypeDef *RTCx)
{
    WRITE_REG(RTCx->WPR, RTC_WPR_KEY1);
    WRITE_REG(RTCx->WPR, RTC_WPR_KEY2);
}
static inline void LL_RTC_EnableWriteProtection(RTC_TypeDef *RTCx) { WRITE_REG(RTCx->WPR, RTC_WPR_LOCK); }

// ---- Initialisation mode (ISR INIT/INITF) ----
// ISR writes keep every rc_w0 flag at 1 so that no pending flag is lost.
static inline void LL_RTC_EnableInitMode(RTC_TypeDef *RTCx) { WRITE_REG(RTCx->ISR, RTC_ISR_RC_W0 | RTC_ISR_INIT); }
static inline void LL_RTC_DisableInitMode(RTC_TypeDef *RTCx) { WRITE_REG(RTCx->ISR, RTC_ISR_RC_W0); }
// 1 once the calendar is stopped and the prescalers may be written.
static inline uint32_t LL_RTC_IsActiveFlag_INIT(const RTC_TypeDef *RTCx)
{
    return READ_BIT(RTCx->ISR, RTC_ISR_INITF) ? 1u : 0u;
}

// ---- Prescalers (initialisation mode only): ck_spre = RTCCLK / ((A + 1)(S + 1)) ----
// Asynchronous divider minus 1, 0..127.
static inline void LL_RTC_SetAsynchPrescaler(RTC_TypeDef *RTCx, uint32_t AsynchPrescaler)
{
    MODIFY_REG(RTCx->PRER, RTC_PRER_PREDIV_A, (AsynchPrescaler << RTC_PRER_PREDIV_A_Pos) & RTC_PRER_PREDIV_A);
}
// Synchronous divider minus 1, 0..32767.
static inline void LL_RTC_SetSynchPrescaler(RTC_TypeDef *RTCx, uint32_t SynchPrescaler)
{
    MODIFY_REG(RTCx->PRER, RTC_PRER_PREDIV_S, SynchPrescaler & RTC_PRER_PREDIV_S);
}

// ---- Wake-up timer ----
static inline void LL_RTC_WAKEUP_Enable(RTC_TypeDef *RTCx) { SET_BIT(RTCx->CR, RTC_CR_WUTE); }
static inline void LL_RTC_WAKEUP_Disable(RTC_TypeDef *RTCx) { CLEAR_BIT(RTCx->CR, RTC_CR_WUTE); }
// 1 once the timer settings may be written, after the timer was disabled.
static inline uint32_t LL_RTC_IsActiveFlag_WUTW(const RTC_TypeDef *RTCx)
{
    return READ_BIT(RTCx->ISR, RTC_ISR_WUTWF) ? 1u : 0u;
}
// LL_RTC_WAKEUPCLOCK_x; only while the timer is disabled and WUTW is set.
static inline void LL_RTC_WAKEUP_SetClock(RTC_TypeDef *RTCx, uint32_t WakeupClock)
{
    MODIFY_REG(RTCx->CR, RTC_CR_WUCKSEL, WakeupClock);
}
// Reload value 0..65535: the flag rises every Value + 1 periods of the timer clock.
static inline void LL_RTC_WAKEUP_SetAutoReload(RTC_TypeDef *RTCx, uint32_t Value)
{
    MODIFY_REG(RTCx->WUTR, RTC_WUTR_WUT, Value & RTC_WUTR_WUT);
}
// Clears the wake-up flag (0 into WUTF, 1 into the other flags, INIT kept).
static inline void LL_RTC_ClearFlag_WUT(RTC_TypeDef *RTCx)
{
    WRITE_REG(RTCx->ISR, (RTC_ISR_RC_W0 & ~RTC_ISR_WUTF) | READ_BIT(RTCx->ISR, RTC_ISR_INIT));
}
// The wake-up flag drives the RTC wake-up interrupt line (EXTI line 20).
static inline void LL_RTC_EnableIT_WUT(RTC_TypeDef *RTCx) { SET_BIT(RTCx->CR, RTC_CR_WUTIE); }

// ---- Backup registers (need only backup-domain access) ----
// BackupRegister LL_RTC_BKP_DR0..31.
static inline uint32_t LL_RTC_BAK_GetRegister(const RTC_TypeDef *RTCx, uint32_t BackupRegister)
{
    return RTCx->BKPR[BackupRegister & 31u];
}
static inline void LL_RTC_BAK_SetRegister(RTC_TypeDef *RTCx, uint32_t BackupRegister, uint32_t Data)
{
    WRITE_REG(RTCx->BKPR[BackupRegister & 31u], Data);
}

#endif
