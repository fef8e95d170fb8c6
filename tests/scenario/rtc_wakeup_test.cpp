// Every image's way back from the press in its low-power experiments: experiment 8 shuts
// down and the RTC restarts the chip, in experiment 8 again; a Stop experiment wakes where
// it stopped and waits again. One table of images, one window for the wake-up.
#include <gtest/gtest.h>

#include <string>

#include "support/bench_session.h"
#include "support/wakeup.h"

namespace {

using namespace bench;
using bench::test::Session;

struct WakeCase {
  const char* name;
  const char* image;
  int expe;
  const char* mode;  // the low-power interval that the press starts
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

// The arming comes first in the pass after the press; the radio images then power the
// transceiver down (two chip-select windows and Delay_ms(1)) before the WFI. The latest
// instant known to follow the arming: the end of the first of those windows, or the
// entry itself.
Picos armed_by(const Session& s, Picos press, const Interval& entry) {
  for (const auto& e : s.events(EventKind::spi, press, entry.start))
    if (!e.spi().mosi.empty()) return e.t;
  return entry.start;
}

class WakeUpByTheRtc : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WakeUpByTheRtc, OnTimeAndBackInTheExperiment) {
  const WakeCase& c = GetParam();
  const bool shutdown = std::string(c.mode) == "shutdown";
  constexpr std::uint32_t kCount = 37;  // register 1 as a radio image left it
  const Picos press = 2500 * kMs;       // between the frames at 2 s and 4 s
  Session s(c.image);
  s.warm(c.expe, kCount).press_in(press).run(press + 9 * kSec);

  std::vector<Interval> entries;
  for (const auto& i : s.low_power(press))
    if (i.mode == c.mode) entries.push_back(i);
  ASSERT_EQ(entries.size(), 1u) << "one " << c.mode << " after the press at " << bench::test::instant(press);
  const Interval entry = entries[0];
  EXPECT_TRUE(bench::test::happened_between("the " + entry.mode, entry.start, press, press + 25 * kMs))
      << "entered in the pass after the tick that saw the press";
  ASSERT_TRUE(bench::test::woke_by_the_rtc("the " + entry.mode, armed_by(s, press, entry), entry.end));

  const auto resets = s.events(EventKind::reset, 1);
  if (shutdown) {
    ASSERT_EQ(resets.size(), 1u) << "one restart";
    EXPECT_EQ(resets[0].reset().cause, "shutdown-wakeup");
    EXPECT_EQ(resets[0].t, entry.end);
  } else {
    EXPECT_TRUE(bench::test::none(resets)) << "a Stop ends without a reset";
  }
  EXPECT_EQ(s.var("expe"), c.expe);
  EXPECT_EQ(s.var("blue_mode"), 0) << "waiting for the next press";
  EXPECT_EQ(s.backup(0), static_cast<std::uint32_t>(c.expe));
  std::vector<std::pair<int, std::uint32_t>> experiment_writes;
  for (const auto& w : s.backup_writes())
    if (w.first == 0) experiment_writes.push_back(w);
  EXPECT_TRUE(bench::test::none(experiment_writes)) << "the experiment is restored at each start, never written";
  EXPECT_TRUE(s.clock_monitor_at_tick_rate(entry.end + 50 * kMs, s.now()));

  // Register 1 holds the count: left alone by the images without frames, one step per
  // frame (first attempts on the air) by the others.
  std::uint32_t frames = 0;
  for (const auto& e : s.events(EventKind::radio)) frames += e.radio().attempt == 1;
  EXPECT_EQ(s.backup(1), kCount + frames);
}

INSTANTIATE_TEST_SUITE_P(
    Images, WakeUpByTheRtc,
    ::testing::Values(WakeCase{"notxrx_expe8", "expe_notxrx", 8, "shutdown"},
                      WakeCase{"txrx_expe8", "expe_txrx", 8, "shutdown"},
                      WakeCase{"e2024_expe8", "expe_2024", 8, "shutdown"},
                      WakeCase{"template_expe8", "expe_template", 8, "shutdown"},
                      WakeCase{"notxrx_expe5", "expe_notxrx", 5, "stop0"},
                      WakeCase{"txrx_expe6", "expe_txrx", 6, "stop1"},
                      WakeCase{"e2024_expe7", "expe_2024", 7, "stop2"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
