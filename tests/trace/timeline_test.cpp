// The readable timeline groups what a person would group: LED flashes of one length at
// one period, a clock-monitor burst, Sleep between ticks, the attempts of one radio frame.
#include <gtest/gtest.h>

#include <sstream>

#include "trace/timeline.h"

namespace bench {
namespace {

void level(EventLog& log, Picos t, const char* pin, int l) { log.emit(t, "pin", {{"pin", pin}, {"level", l}}); }

std::string timeline(const EventLog& log, Picos end) {
  std::ostringstream out;
  print_timeline(log, end, out);
  return out.str();
}

TEST(Timeline, GroupsFlashesBurstsSleepAndFrameAttempts) {
  EventLog log;
  log.emit(0, "reset", {{"cause", "power-on"}});
  log.emit(0, "clock", {{"sysclk_hz", 80'000'000}, {"source", "PLL"}, {"vos_range", 1}, {"flash_ws", 4}});
  for (int i = 1; i <= 3; ++i) {  // three 50 ms flashes every 2 s
    level(log, i * 2 * kSec, "PB13", 1);
    level(log, i * 2 * kSec + 50 * kMs, "PB13", 0);
  }
  for (int i = 1; i <= 100; ++i) level(log, i * 10 * kMs, "PC10", i % 2);  // 50 Hz for 1 s
  for (int i = 0; i < 5; ++i) {  // Sleep between ticks
    log.emit(2 * kSec + i * 10 * kMs, "mode", {{"mode", "sleep"}});
    log.emit(2 * kSec + i * 10 * kMs + 5 * kUs, "mode", {{"mode", "run"}});
  }
  log.emit(3 * kSec, "mode", {{"mode", "stop1"}});
  log.emit(11 * kSec, "mode", {{"mode", "run"}});
  const std::string payload(64, '0');
  for (int a = 1; a <= 3; ++a)
    log.emit(4 * kSec + a * kMs, "radio", {{"payload", payload}, {"attempt", a}, {"acked", a == 3}});
  log.emit(5 * kSec, "spi", {{"mosi", {0x07, 0xFF}}, {"miso", {0x0E, 0x0E}}, {"repeat", 400}});
  log.emit(5 * kSec + kMs, "spi", {{"mosi", nlohmann::json::array()}, {"miso", nlohmann::json::array()}});
  log.emit(6 * kSec, "uart", {{"text", "hello"}});
  log.emit(7 * kSec, "backup", {{"reg", 1}, {"value", 8}});

  const std::string t = timeline(log, 12 * kSec);
  for (const char* expected :
       {"reset (power-on)", "clock: SYSCLK 80.000 MHz from PLL, range 1, 4 flash wait states",
        "LED flashes 50.0 ms every 2.000 s, 3 flashes", "clock monitor toggling at 50.00 Hz, 50 periods",
        "Sleep mode between interrupts, 5 wake-ups", "stop1 entered, left after 8.000000 s",
        "3 attempts, acknowledged", "SPI: 400 transactions", "console: hello", "backup register 1 <- 8"})
    EXPECT_NE(t.find(expected), std::string::npos) << expected << "\n" << t;
  EXPECT_EQ(t.find("SPI: 1 transaction"), std::string::npos) << "a CSN pulse with no bytes is no transaction\n" << t;
  // Lines come in time order.
  EXPECT_LT(t.find("reset (power-on)"), t.find("LED flashes"));
  EXPECT_LT(t.find("LED flashes"), t.find("stop1 entered"));
}

}  // namespace
}  // namespace bench
