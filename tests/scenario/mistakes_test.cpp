// The gallery of mistakes: expe_txrx built with one plausible mistake at a time (pin
// set-up, SPI settings, clocks, forgotten flags; see firmware/mistakes.cmake). For each,
// what the bench must show: the report a person would need, and the symptom the real
// board shows (no console, a transceiver that does not answer, a different tick, a
// higher Stop current, a board that stops doing anything). Runs are not strict, so the
// symptom shows after the report. A report is named by its stable identifier
// ("stop.no-wakeup-source") or by a piece of its text.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>
#include <string>

#include "board/terminal.h"
#include "lab/lab_tour.h"
#include "lab/tour_report.h"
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
  never_restarts,      // Shutdown after the press lasts to the end of the run
  silent_after_stop,   // Stop 2 ends, and after it nothing more on the console or the air
  first_frame_only,    // the first frame goes on the air, then the board does nothing more
  one_frame_on_air,    // the console logs every frame, but only the first goes on the air
  console_unended,     // the frame lines never end: one line, shown unended at the end
  no_shutdown,         // the press enters no Shutdown: the chip only sleeps, the tick goes on
  stop2_not_stop1,     // the press enters Stop 2 where the experiment measures Stop 1
  sleeps_waiting,      // the loop sleeps while it waits for the press, where it should run
  range1_waiting,      // the experiment waits in voltage range 1 instead of range 2
  core_at_4mhz,        // the board works, its core at the MSI's 4 MHz instead of 24
  monitor_silent,      // the board works, but the clock-monitor pin never toggles
  press_ignored,       // frames go on, but the press at 1 s starts no Stop 2
};

struct Mistake {
  const char* name;      // build/fw-test/mistake_<name>.elf
  int experiment;        // warm start in this experiment; 0: a cold start
  const char* report;    // identifier or text of the guest error or notice the bench gives
  bool guest_error;      // the report is a guest error (else a notice)
  Symptom symptom;
  bool station = true;   // a receiving station on the air
};

void PrintTo(const Mistake& m, std::ostream* os) { *os << m.name; }

bool reported(const Session& s, const Mistake& m) {
  for (const auto& e : s.events(EventKind::diag))
    if (e.diag().level == (m.guest_error ? DiagLevel::GuestError : DiagLevel::Notice) &&
        (e.diag().id == m.report || e.diag().text.find(m.report) != std::string::npos))
      return true;
  return false;
}

int acked_frames(const Session& s) {
  int n = 0;
  for (const auto& e : s.events(EventKind::radio)) n += e.radio().acked ? 1 : 0;
  return n;
}

// The payloads that went on the air, each once, in order.
std::vector<std::string> payloads_on_air(const Session& s) {
  std::vector<std::string> out;
  for (const auto& e : s.events(EventKind::radio))
    if (out.empty() || out.back() != e.radio().payload) out.push_back(e.radio().payload);
  return out;
}

// The first interval in `mode` after the press at 1 s.
std::optional<Interval> after_press(Session& s, const char* mode) {
  for (const auto& iv : s.low_power(1 * kSec))
    if (iv.mode == mode) return iv;
  return std::nullopt;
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
  Session s(test_image(std::string("mistake_") + m.name), BoardConfig{.strict = false, .station = m.station});
  if (m.experiment == 0)
    s.cold();
  else
    s.warm(static_cast<std::uint32_t>(m.experiment), 1);
  // The first frame goes out 2 s after the start; Stop after a press lasts 8 s.
  const bool stops = m.symptom == Symptom::higher_stop_current || m.symptom == Symptom::never_wakes ||
                     m.symptom == Symptom::short_stop || m.symptom == Symptom::never_restarts ||
                     m.symptom == Symptom::silent_after_stop || m.symptom == Symptom::no_shutdown ||
                     m.symptom == Symptom::stop2_not_stop1 || m.symptom == Symptom::press_ignored;
  if (stops) s.press_in(1 * kSec);
  // Frames go out every 2 s from 2 s on; Stop and Shutdown after the press last 8 s.
  const bool two_frames = m.symptom == Symptom::first_frame_only || m.symptom == Symptom::one_frame_on_air ||
                          m.symptom == Symptom::console_unended;
  const bool short_run = m.symptom == Symptom::higher_stop_current || m.symptom == Symptom::short_stop ||
                         m.symptom == Symptom::no_shutdown || m.symptom == Symptom::stop2_not_stop1 ||
                         m.symptom == Symptom::press_ignored;
  s.run(stops && !short_run ? 13 * kSec
        : two_frames                                                                             ? 5 * kSec
                                                                                                 : 3 * kSec);
  if (m.symptom == Symptom::console_unended) s.machine().terminal().show_unended();  // the end of the run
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
    case Symptom::press_ignored:
      EXPECT_FALSE(after_press(s, "stop2")) << "Stop 2 entered after the press";
      EXPECT_GT(acked_frames(s), 0);
      break;
    case Symptom::monitor_silent:
      EXPECT_FALSE(s.clock_monitor_hz(100 * kMs, 1900 * kMs)) << "the monitor toggles at " << *s.clock_monitor_hz(100 * kMs, 1900 * kMs) << " Hz";
      EXPECT_GT(acked_frames(s), 0);
      break;
    case Symptom::core_at_4mhz:
      EXPECT_NEAR(static_cast<double>(s.machine().sysclk_hz()) / 1e6, 4.0, 0.05) << "MHz";
      [[fallthrough]];
    case Symptom::none:
      EXPECT_GT(acked_frames(s), 0);
      EXPECT_FALSE(console.empty());
      break;
    case Symptom::never_restarts: {
      const auto shutdown = after_press(s, "shutdown");
      ASSERT_TRUE(shutdown) << "no Shutdown after the press";
      EXPECT_EQ(shutdown->end, kNever) << "restarted after " << (shutdown->end - shutdown->start) / kMs << " ms";
      break;
    }
    case Symptom::silent_after_stop: {
      const auto stop = after_press(s, "stop2");
      ASSERT_TRUE(stop && stop->end != kNever) << "Stop 2 after the press did not end";
      EXPECT_TRUE(s.console(stop->end).empty()) << s.console(stop->end)[0];
      const auto radio = s.events(EventKind::radio, stop->end);
      EXPECT_TRUE(radio.empty())
          << "a frame on the air after the wake-up at " << stop->end / kMs << " ms";
      break;
    }
    case Symptom::first_frame_only:
      EXPECT_EQ(payloads_on_air(s).size(), 1u);
      EXPECT_EQ(console.size(), 1u) << "the start-up line; the first frame's line never ends";
      break;
    case Symptom::one_frame_on_air: {
      EXPECT_EQ(payloads_on_air(s).size(), 1u);
      const auto lines = std::count_if(console.begin(), console.end(), [](const std::string& l) {
        return l.find("MAX RETRANSMIT") != std::string::npos;
      });
      EXPECT_GE(lines, 2) << "each frame is logged as lost";
      break;
    }
    case Symptom::console_unended: {
      EXPECT_GE(payloads_on_air(s).size(), 2u);
      const auto uart = s.events(EventKind::uart);
      ASSERT_EQ(uart.size(), 2u) << "the start-up line, then one line that never ends";
      EXPECT_TRUE(uart[1].uart().unended);
      EXPECT_NE(uart[1].uart().text.find("OKMessage"), std::string::npos) << uart[1].uart().text;
      break;
    }
    case Symptom::no_shutdown:
      EXPECT_FALSE(after_press(s, "shutdown")) << "a Shutdown after the press";
      EXPECT_TRUE(after_press(s, "sleep")) << "no Sleep after the press";
      break;
    case Symptom::stop2_not_stop1:
      EXPECT_TRUE(after_press(s, "stop2")) << "no Stop 2 after the press";
      EXPECT_FALSE(after_press(s, "stop1")) << "a Stop 1 after the press";
      break;
    case Symptom::sleeps_waiting: {
      const auto waits = s.low_power();
      ASSERT_FALSE(waits.empty()) << "the loop never slept";
      EXPECT_EQ(waits.front().mode, "sleep");
      break;
    }
    case Symptom::range1_waiting: {
      const auto clocks = s.events(EventKind::clock, 0, 2 * kSec);
      ASSERT_FALSE(clocks.empty());
      EXPECT_EQ(clocks.back().clock().vos_range, 1);
      EXPECT_EQ(clocks.back().clock().source, "MSI");
      break;
    }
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
        Mistake{"msi_range_without_select", 6, "rcc.msi-range-unused", false, Symptom::core_at_4mhz},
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
                Symptom::not_acknowledged},
        // Why the board stops making progress.
        Mistake{"stop_wakeup_irq_disabled", 7, "stop.no-wakeup-source", false, Symptom::never_wakes},
        Mistake{"stop_wakeup_falling_edge", 7, "stop.no-wakeup-source", false, Symptom::never_wakes},
        Mistake{"wakeup_interrupt_off", 8, "shutdown.no-wakeup-source", false, Symptom::never_restarts},
        Mistake{"wakeup_irq_not_acknowledged", 7, "irq.never-ends", false, Symptom::silent_after_stop},
        Mistake{"exti0_handler_misspelt", 1, "irq.no-handler", false, Symptom::first_frame_only},
        Mistake{"semihosting_left_in", 1, "core.bkpt-without-debugger", true, Symptom::hangs},
        Mistake{"pll_never_enabled", 1, "wait.never-ends", false, Symptom::hangs},
        Mistake{"spi_no_clock", 1, "reads 0 with its bus clock off (RCC_APB2ENR.SPI1EN=0)", false, Symptom::hangs},
        Mistake{"basepri_left_raised", 1, "irq.masked", false, Symptom::nothing_sent},
        Mistake{"sleep_on_exit_before_loop", 7, "core.sleep-on-exit", false, Symptom::press_ignored},
        // The transceiver and the wires.
        Mistake{"max_rt_not_cleared", 1, "nrf24.max-rt-blocks", false, Symptom::one_frame_on_air, false},
        Mistake{"pipe0_not_tx_address", 1, "station.ack-unheard", false, Symptom::not_acknowledged},
        Mistake{"data_rate_not_cleared", 1, "nrf24.reserved-value", false, Symptom::none},
        Mistake{"spi_no_rxne_wait", 1, "spi.csn-mid-frame", false, Symptom::transceiver_silent},
        Mistake{"spi_open_drain", 1, "gpio.open-drain-undriven", false, Symptom::transceiver_silent},
        Mistake{"led_pin_input", 1, "gpio.not-an-output", false, Symptom::led_dark},
        Mistake{"monitor_open_drain", 1, "PC10 is an open-drain output", false, Symptom::monitor_silent},
        Mistake{"frame_power_up_forgotten", 5, "nrf24.powered-down", false, Symptom::nothing_sent},
        // The console.
        Mistake{"console_no_line_end", 1, nullptr, false, Symptom::console_unended},
        Mistake{"console_parity_even", 1, "terminal.framing-error", false, Symptom::console_garbled},
        // The lab's intent: a legal setting that is not the one the experiment means.
        Mistake{"shutdown_no_deep_sleep", 8, "sleep.deep-sleep-not-set", false, Symptom::no_shutdown},
        Mistake{"exp6_stop2", 6, "lab.experiment-mode", false, Symptom::stop2_not_stop1},
        Mistake{"waiting_sleeps_from_exp2", 2, "lab.experiment-mode", false, Symptom::sleeps_waiting},
        Mistake{"exp3_range1", 3, "lab.experiment-clock", false, Symptom::range1_waiting}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bench::test

namespace bench::test {
namespace {

// The correct images, through every experiment's waiting (its first LED flash comes 2 s
// after the start), then a press and its action (Stop and Shutdown last 8 s), print no
// guest error and no note: a report always means a mistake. (expe_template is not among
// them: it writes PWR_CR1 with the PWR clock off, which the bench rightly tells.)
TEST(GoodImages, PrintNoNote) {
  for (const char* image : {"expe_txrx", "expe_2024", "expe_notxrx"})
    for (std::uint32_t experiment = 1; experiment <= 8; ++experiment) {
      SCOPED_TRACE(std::string(image) + ", experiment " + std::to_string(experiment));
      Session s(image, BoardConfig{.strict = false});
      s.warm(experiment, 1).press_in(3 * kSec).run(15 * kSec);
      EXPECT_TRUE(s.machine().is_lab_firmware()) << "the lab's plan was not checked";
      for (const auto& e : s.events(EventKind::diag))
        ADD_FAILURE() << diag_level_name(e.diag().level) << " " << e.diag().id << " at " << e.t / kUs
                      << " us: " << e.diag().text;
    }
}

}  // namespace
}  // namespace bench::test

namespace bench::test {
namespace {

// The tour's table compares each experiment with the lab's plan of it: a build whose
// experiment 6 enters Stop 2 differs there, and only there.
TEST(TourAgainstThePlan, NamesTheExperimentThatDiffers) {
  Machine m(BoardConfig{.strict = false});
  m.log().retain(true);
  m.load(test_image("mistake_exp6_stop2"));
  const auto steps = schedule_tour(m);
  ASSERT_TRUE(m.run_until(steps.back().end)) << m.failure();
  for (const auto& row : measure_tour(m.log(), m.current(), steps)) {
    if (row.experiment == 6)
      EXPECT_EQ(row.off_plan, "the press leads to stop2, where the plan is Stop 1");
    else
      EXPECT_EQ(row.off_plan, "") << "experiment " << row.experiment;
  }
}

}  // namespace
}  // namespace bench::test
