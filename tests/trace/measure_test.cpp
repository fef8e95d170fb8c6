// Measurements from a trace: pulses, square-wave frequency, low-power intervals.
#include <gtest/gtest.h>

#include "trace/measure.h"

namespace bench {
namespace {

void level(EventLog& log, Picos t, const char* pin, int l) { log.emit(t, PinEvent{pin, l != 0}); }

TEST(Measure, PulsesPairRisingAndFallingEdges) {
  EventLog log;
  // Asked before the first event, since the log keeps events only from then on and throws when
  // read without it.
  log.retain(true);
  // A low level with no rise before it must not count as a pulse.
  level(log, 0, "PB13", 0);
  level(log, 2 * kSec, "PB13", 1);
  level(log, 2 * kSec + 50 * kMs, "PB13", 0);
  level(log, 4 * kSec, "PB13", 1);
  level(log, 4 * kSec, "PC10", 1);  // another pin
  const auto p = pulses(log, "PB13");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].start, 2 * kSec);
  EXPECT_EQ(p[0].length, 50 * kMs);
  EXPECT_EQ(p[1].length, kNever) << "still lit at the end";
}

TEST(Measure, FrequencyFromRisingEdges) {
  EventLog log;
  log.retain(true);
  // Even steps drive the pin high and odd ones low, so it rises at 10, 30, 50 ms and so on: one
  // rise per 20 ms, hence 50 Hz.
  for (int i = 0; i < 100; ++i) level(log, i * 10 * kMs + 10 * kMs, "PC10", i % 2 == 0);
  const auto f = frequency_hz(log, "PC10", 0, kSec);
  ASSERT_TRUE(f);
  EXPECT_NEAR(*f, 50.0, 1e-9);
  // Up to 30 ms the pin rises only at 10 ms and, right on the bound, at 30 ms.
  EXPECT_FALSE(frequency_hz(log, "PC10", 0, 30 * kMs)) << "too few edges";
}

TEST(Measure, LowPowerIntervalsEndAtTheNextModeOrReset) {
  EventLog log;
  log.retain(true);
  log.emit(1 * kSec, ModeEvent{ChipMode::Stop1});
  log.emit(9 * kSec, ModeEvent{ChipMode::Run});
  log.emit(10 * kSec, ModeEvent{ChipMode::Shutdown});
  // No mode event follows the Shutdown, so the reset alone must close its interval.
  log.emit(18 * kSec, ResetEvent{"shutdown-wakeup"});
  const auto iv = low_power_intervals(log);
  ASSERT_EQ(iv.size(), 2u);
  EXPECT_EQ(iv[0].mode, "stop1");
  EXPECT_EQ(iv[0].end - iv[0].start, 8 * kSec);
  EXPECT_EQ(iv[1].end, 18 * kSec);
}

}  // namespace
}  // namespace bench
