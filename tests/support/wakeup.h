// The RTC wake-up as every image arms it: the timer on the 1 Hz calendar clock (the
// 32768 Hz LSE divided by 128 and by 256) with a reload of 7 fires on the 8th edge of that
// clock after the arming, so between 7 and 8 s later, by where in the second the arming
// falls. Every scenario that waits for a wake-up checks it against this one window.
#pragma once
#include <string>

#include "support/readable.h"

namespace bench::test {

constexpr Picos kCalendarSecond = cycles_to_picos(128 * 256, 32768);
constexpr int kWakeupReload = 7;
// What may pass between the arming and the instant a test knows: the arming's own last
// instructions and the WFI.
constexpr Picos kArmingSlack = 1 * kMs;

// `what` ("the Stop 1", "the Shutdown") from the arming, or an instant less than
// kArmingSlack after it, to the wake-up (kNever: it never came).
inline ::testing::AssertionResult woke_by_the_rtc(const std::string& what, Picos armed, Picos woke) {
  return lasted_between(what, armed, woke, kWakeupReload * kCalendarSecond - kArmingSlack,
                        (kWakeupReload + 1) * kCalendarSecond);
}

}  // namespace bench::test
