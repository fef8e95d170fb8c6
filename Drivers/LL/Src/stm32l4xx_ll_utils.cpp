// Busy-wait delay counted in SysTick wraps.
#include "stm32l4xx_ll_utils.h"

#include "stm32l4xx.h"

void LL_mDelay(uint32_t Delay)
{
    // Reading CTRL clears a COUNTFLAG left from an earlier wrap, so the count starts now.
    const uint32_t stale = SysTick->CTRL;
    (void)stale;

    // One wrap more than asked: the current period is already partly gone.
    uint32_t wraps = (Delay < LL_MAX_DELAY) ? Delay + 1u : Delay;
    while (wraps != 0) {
        if (READ_BIT(SysTick->CTRL, SysTick_CTRL_COUNTFLAG_Msk) != 0) {
            wraps = wraps - 1u;
        }
    }
}
