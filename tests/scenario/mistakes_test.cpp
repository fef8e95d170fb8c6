// The gallery of mistakes: expe_txrx built with one plausible mistake at a time (pin
// set-up, SPI settings, clocks, forgotten flags; see firmware/mistakes.cmake). For each,
// what the bench must show: the report a person would need, and the symptom the real
// board shows (no console, a transceiver that does not answer, a different tick, a
// higher Stop current). Runs are not strict, so the symptom shows after the report.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/bench_session.h"

namespace bench::test {
namespace {

enum class Symptom {
  transceiver_silent,  // the start-up check fails and no frame is acknowledged
  no_console,          // the terminal receives no line, yet frames go out
  led_dark,            // the LED never lights
  hangs,               // no console line and no frame at all
  other_tick,          // the 10 ms tick is another length
  higher_stop_current, // Stop 2 draws more than the correct image does
  console_garbled,     // frames go out, but the console's first line is not what was sent
  nothing_sent,        // the transceiver answers, but no frame goes on the air
  not_acknowledged,    // frames go on the air, none is acknowledged: MAX RETRANSMIT
  never_wakes,         // Stop 2 after the press lasts far beyond its 8 s
  short_stop,          // Stop 2 after the press ends within milliseconds
  none,                // the board works: only the report shows the mistake
};

struct Mistake {
  const char* name;      // build/fw-test/mistake_<name>.elf
  int experiment;        // warm start in this experiment; 0: a cold start
  const char* report;    // text of the guest error or notice the bench gives
  bool guest_error;      // the report is a guest error (else a notice)
  Symptom symptom;
};

void PrintTo(const Mistake& m, std::ostream* os) { *os << m.name; }

bool reported(const Session& s, const Mistake& m) {
  for (const auto& e : s.events(EventKind::diag))
    if (e.diag().level == (m.guest_error ? DiagLevel::GuestError : DiagLevel::Notice) &&
        e.diag().text.find(m.report) != std::string::npos)
      return true;
  return false;
}

int acked_frames(const Session& s) {
  int n = 0;
  for (const auto& e : s.events(EventKind::radio)) n += e.radio().acked ? 1 : 0;
  return n;
}

// Average current of the first Stop 2 interval of a run that pressed the button.
double stop2_current(Session& s) {
  for (const auto& iv : s.low_power())
    if (iv.mode == "stop2") return s.machine().current().average(iv.start + kMs, iv.end - kMs).total();
  ADD_FAILURE() << "no Stop 2 in the run";
  return 0;
}

class Gallery : public ::testing::TestWithParam<Mistake> {};

TEST_P(Gallery, TheBenchShowsWhatTheBoardWould) {
  const Mistake& m = GetParam();
  Session s(test_image(std::string("mistake_") + m.name), BoardConfig{.strict = false});
  if (m.experiment == 0)
    s.cold();
  else
    s.warm(static_cast<std::uint32_t>(m.experiment), 1);
  // The first frame goes out 2 s after the start; Stop after a press lasts 8 s.
  const bool stops = m.symptom == Symptom::higher_stop_current || m.symptom == Symptom::never_wakes ||
                     m.symptom == Symptom::short_stop;
  if (stops) s.press_in(1 * kSec);
  s.run(m.symptom == Symptom::never_wakes ? 12 * kSec : 3 * kSec);
  if (m.report) {
    EXPECT_TRUE(reported(s, m)) << "no report containing \"" << m.report << "\"";
  }

  const auto console = s.console();
  switch (m.symptom) {
    case Symptom::transceiver_silent:
      ASSERT_FALSE(console.empty());
      EXPECT_EQ(console[0], "The transceiver nRF24L01 is not responding.");
      EXPECT_EQ(acked_frames(s), 0);
      break;
    case Symptom::no_console:
      EXPECT_TRUE(console.empty());
      EXPECT_GT(acked_frames(s), 0);
      break;
    case Symptom::led_dark:
      EXPECT_TRUE(s.led_flashes().empty());
      break;
    case Symptom::hangs:
      EXPECT_TRUE(console.empty());
      EXPECT_TRUE(s.events(EventKind::radio).empty());
      break;
    case Symptom::other_tick:
      // 3 s of a 10 ms tick would be about 300 ticks.
      EXPECT_LT(s.var("ticks"), 150);
      break;
    case Symptom::higher_stop_current: {
      Session correct("expe_txrx", BoardConfig{.strict = false});
      correct.warm(static_cast<std::uint32_t>(m.experiment), 1).press_in(1 * kSec).run(3 * kSec);
      // One 40 kOhm pull resistor at 3 V: 75 uA more, on top of about 1.4 uA.
      EXPECT_NEAR(stop2_current(s) - stop2_current(correct), 75e-6, 1e-6);
      break;
    }
    case Symptom::console_garbled:
      EXPECT_GT(acked_frames(s), 0);
      EXPECT_TRUE(console.empty() || console[0] != "The transceiver nRF24L01 is on-line.") << console[0];
      break;
    case Symptom::nothing_sent:
      // The firmware polls for the outcome until its budget runs out (TIMEOUT, 4 s later).
      EXPECT_TRUE(s.events(EventKind::radio).empty());
      EXPECT_EQ(console.size(), 1u) << "the frame's line waits for an outcome";
      break;
    case Symptom::not_acknowledged:
      EXPECT_FALSE(s.events(EventKind::radio).empty());
      EXPECT_EQ(acked_frames(s), 0);
      ASSERT_EQ(console.size(), 2u);
      EXPECT_NE(console[1].find("MAX RETRANSMIT"), std::string::npos) << console[1];
      break;
    case Symptom::never_wakes:
    case Symptom::short_stop: {
      const auto stops_after_press = s.low_power(1 * kSec);
      const auto first = std::find_if(stops_after_press.begin(), stops_after_press.end(),
                                      [](const Interval& iv) { return iv.mode == "stop2"; });
      ASSERT_NE(first, stops_after_press.end()) << "no Stop 2 after the press";
      if (m.symptom == Symptom::never_wakes)
        EXPECT_EQ(first->end, kNever) << "left Stop 2 after " << (first->end - first->start) / kMs << " ms";
      else
        EXPECT_LT(first->end - first->start, 10 * kMs);
      break;
    }
    case Symptom::none:
      EXPECT_GT(acked_frames(s), 0);
      EXPECT_FALSE(console.empty());
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, Gallery,
    ::testing::Values(
        // Pin multiplexing.
        Mistake{"spi_af6", 1, "SPI1 SCK does not reach PA5", false, Symptom::transceiver_silent},
        Mistake{"usart_af4", 1, "USART2 TX does not reach PA2", false, Symptom::no_console},
        Mistake{"no_gpiob_clock", 1, "GPIOB at 0x48000400 with its bus clock off", true, Symptom::led_dark},
        // SPI settings.
        Mistake{"spi_mode3", 1, "SPI1 frame in mode 3", false, Symptom::transceiver_silent},
        Mistake{"spi_lsb_first", 1, "SPI1 frame in mode 0, LSB first", false, Symptom::transceiver_silent},
        Mistake{"spi_16bit", 1, "SPI1 frame in mode 0, MSB first, 16 bits", false, Symptom::transceiver_silent},
        Mistake{"spi_too_fast", 1, "above the transceiver's 8 MHz maximum", true, Symptom::transceiver_silent},
        Mistake{"spi_rx_threshold_half", 1, "a wait for RXNE here never ends", false, Symptom::hangs},
        // Clocks.
        Mistake{"usart_before_clock", 1, "off the terminal's 115200", false, Symptom::no_console},
        Mistake{"flash_2ws_at_80mhz", 1, "too few wait states", true, Symptom::none},
        Mistake{"systick_reload_overflow", 1, "does not fit the 24-bit RELOAD", true, Symptom::other_tick},
        // Pulls.
        Mistake{"button_pull_down", 7, "PC13: internal pull-down", false, Symptom::higher_stop_current},
        // Mistakes caught before the gallery.
        Mistake{"rtc_write_protected", 7, "while the RTC registers are write-protected", true, Symptom::never_wakes},
        Mistake{"no_backup_access", 0, "without backup-domain access", true, Symptom::hangs},
        Mistake{"usart_no_txe_wait", 1, "while TXE=0: character", true, Symptom::console_garbled},
        Mistake{"ce_pulse_short", 1, "less than the 10 us that start a transmission", true, Symptom::nothing_sent},
        Mistake{"rtc_wakeup_clock_div16", 7, nullptr, false, Symptom::short_stop},
        // The station's reason for not answering.
        Mistake{"radio_channel_96", 1, "station: frame on channel 96, listening on 60", false,
                Symptom::not_acknowledged}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bench::test
