// Utilities: busy-wait delay on the SysTick timer.
#ifndef STM32L4XX_LL_UTILS_H
#define STM32L4XX_LL_UTILS_H

#include <stdint.h>

// Largest delay; waits that long rather than one wrap more.
inline constexpr uint32_t LL_MAX_DELAY = 0xFFFFFFFFu;

extern "C" {

// Waits for Delay + 1 wraps of the SysTick counter (COUNTFLAG), so at least Delay
// full periods. With a 1 ms SysTick that is milliseconds; with this firmware's 10 ms
// tick, LL_mDelay(1) lasts 10 to 20 ms. Returns only if the SysTick runs.
void LL_mDelay(uint32_t Delay);

}

#endif
