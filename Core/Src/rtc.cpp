// LSE, RTC and wake-up timer.
#include "rtc.h"

#include "stm32l4xx.h"
#include "stm32l4xx_ll_bus.h"
#include "stm32l4xx_ll_exti.h"
#include "stm32l4xx_ll_pwr.h"
#include "stm32l4xx_ll_rcc.h"
#include "stm32l4xx_ll_rtc.h"

// 32768 Hz / 128 / 256 = 1 Hz (ck_spre); values are divisor - 1.
static constexpr uint32_t RTC_ASYNCH_PREDIV = 127;
static constexpr uint32_t RTC_SYNCH_PREDIV = 255;

// The wake-up interrupt pre-empts the 10 ms tick (priority 7).
static constexpr uint32_t RTC_WAKEUP_PRIORITY = 1;

#ifdef EXPE_TEMPLATE
void RTC_init(void) {}
#else
void RTC_init(void)
{
    LL_APB1_GRP1_EnableClock(LL_APB1_GRP1_PERIPH_PWR);
    LL_PWR_EnableBkUpAccess();

    // A running LSE means the backup domain survived: keep it, registers included.
    if (LL_RCC_LSE_IsReady() != 0) {
        return;
    }

    LL_RCC_ForceBackupDomainReset();
    LL_RCC_ReleaseBackupDomainReset();
    LL_RCC_LSE_Enable();
    while (LL_RCC_LSE_IsReady() == 0) {
    }
    LL_RCC_SetRTCClockSource(LL_RCC_RTC_CLKSOURCE_LSE);
    LL_RCC_EnableRTC();

    LL_RTC_DisableWriteProtection(RTC);
    LL_RTC_EnableInitMode(RTC);
    while (LL_RTC_IsActiveFlag_INIT(RTC) != 1) {
    }
    LL_RTC_SetAsynchPrescaler(RTC, RTC_ASYNCH_PREDIV);
    LL_RTC_SetSynchPrescaler(RTC, RTC_SYNCH_PREDIV);
    LL_RTC_DisableInitMode(RTC);
    LL_RTC_EnableWriteProtection(RTC);
}
#endif

// Stops the timer, reprograms it on the 1 Hz clock with a fresh flag, and restarts it.
static void RTC_wakeup_init(int delay)
{
    LL_RTC_DisableWriteProtection(RTC);
    LL_RTC_WAKEUP_Disable(RTC);
    while (LL_RTC_IsActiveFlag_WUTW(RTC) == 0) {
    }
    LL_RTC_WAKEUP_SetClock(RTC, LL_RTC_WAKEUPCLOCK_CKSPRE);
    LL_RTC_WAKEUP_SetAutoReload(RTC, static_cast<uint32_t>(delay));
    LL_RTC_ClearFlag_WUT(RTC);
    LL_RTC_EnableIT_WUT(RTC);
    LL_RTC_WAKEUP_Enable(RTC);
    LL_RTC_EnableWriteProtection(RTC);
}

void RTC_wakeup_init_from_stop(int delay)
{
    RTC_wakeup_init(delay);
    LL_EXTI_EnableIT_0_31(LL_EXTI_LINE_20);
    LL_EXTI_EnableRisingTrig_0_31(LL_EXTI_LINE_20);
    NVIC_SetPriority(RTC_WKUP_IRQn, RTC_WAKEUP_PRIORITY);
    NVIC_EnableIRQ(RTC_WKUP_IRQn);
}

void RTC_wakeup_init_from_standby_or_shutdown(int delay)
{
    RTC_wakeup_init(delay);
    LL_PWR_EnableInternWU();
}

// Only the EXTI line is acknowledged: the RTC's own flag stays set until the next
// arming, and the line reacts to rising edges only, so no further interrupt comes.
void RTC_WKUP_IRQHandler(void)
{
    LL_EXTI_ClearFlag_0_31(LL_EXTI_LINE_20);
}
