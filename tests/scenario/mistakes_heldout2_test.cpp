// A second held-out set of firmware mistakes, made apart from the notes the bench gives
// (firmware/mistakes.cmake, the heldout2_ images): clock bits, the tick's clock, GPIO
// and SYSCFG set-up, the console's format, the transceiver's CRC, delay and power, an
// interrupt mask, the sleep's exit, the backup domain's access. Each row says what the
// real board does (and which facts say so), checks that the run shows it, and names the
// report the bench gives, if any, and whether that report names the cause or only where
// the board got stuck. Some slips change nothing a board shows: their rows check that
// the run is a good board's and are not counted.
//
// Each row runs as its own test case, so that CTest runs them in parallel; the table and
// the share told with their cause are printed from the rows, which those cases check.
// A row asserts only what it states: a report that would tell more later does not fail it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/bench_session.h"

namespace bench::test {
namespace {

struct Row {
  const char* name;           // build/fw-test/mistake_heldout2_<name>.elf
  std::uint32_t experiment;   // warm start in this experiment
  Picos press;                // a press this long after the start; 0: none
  Picos run;                  // board time the symptom needs
  bool matters;               // a real board shows a difference
  const char* board;          // what the real board does, and the facts that say so
  std::function<bool(Session&)> shows;  // the run shows it (a row that does not matter: the run is a good board's)
  const char* says = nullptr; // the report the bench gives for it; nullptr: none
  bool cause = false;         // that report names the mistake's cause, not only the symptom
  const char* bench_wrong = nullptr;  // the run is not what the board does: how (the row is skipped)
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

bool starts(Session& s, const char* first_line) {
  const auto c = s.console();
  return !c.empty() && c[0] == first_line;
}
bool on_line(Session& s) { return starts(s, "The transceiver nRF24L01 is on-line."); }
int acked(Session& s) {
  int n = 0;
  for (const auto& e : s.events(EventKind::radio)) n += e.radio().acked;
  return n;
}
bool on_air(Session& s) { return !s.events(EventKind::radio).empty(); }
bool no_console(Session& s) { return s.console().empty(); }
bool in_mode_after(Session& s, const char* mode, Picos after) {
  for (const auto& iv : s.low_power(after))
    if (iv.mode == mode) return true;
  return false;
}
// What a good board shows: the start-up line, each frame acknowledged and logged OK.
bool works(Session& s) {
  const auto c = s.console();
  if (!on_line(s) || c.size() < 2 || acked(s) == 0) return false;
  for (std::size_t i = 1; i < c.size(); ++i)
    if (c[i].find("<: [2E] OK") == std::string::npos) return false;
  return true;
}
bool core_at_mhz(Session& s, double mhz) {
  // The MSI under the clock is off by its trim error, within 1 %.
  return std::fabs(static_cast<double>(s.machine().sysclk_hz()) / 1e6 - mhz) < 0.01 * mhz;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Clock set-up.
      {"sysclk_switch_to_msi", 1, 0, 3 * kSec, true,
       "SW left on MSI: the wait for SWS = PLL never ends, no line, no frame (RCC_CFGR SW/SWS)",
       [](Session& s) { return no_console(s) && !on_air(s); }, "wait.never-ends", true},
      {"pll_r_div4", 1, 0, 3 * kSec, true,
       "PLLCLK = 160 MHz / 4: the core runs at 40 MHz, not 80, all else works (RCC_PLLCFGR PLLR)",
       [](Session& s) { return core_at_mhz(s, 40) && works(s); }},
      {"msi_range_not_selected", 2, 0, 3 * kSec, true,
       "MSIRGSEL = 0: the MSI keeps CSR's 4 MHz range, experiment 2 runs at 4 MHz, not 24 (RCC_CR MSIRGSEL)",
       [](Session& s) { return core_at_mhz(s, 4) && works(s); }, "rcc.msi-range-unused", true},
      // The tick.
      {"tick_on_external_clock", 1, 0, 3 * kSec, true,
       "SysTick on HCLK/8: an 80 ms tick, the first frame after 16 s, not 2 s (SYST_CSR CLKSOURCE)",
       [](Session& s) { return s.var("ticks") >= 30 && s.var("ticks") <= 45 && !on_air(s); }},
      {"tick_reload_off_by_one", 1, 0, 3 * kSec, false,
       "a tick one cycle longer: 1 part in 800 000, far below the MSI's own error",
       [](Session& s) {
         const auto hz = s.clock_monitor_hz(100 * kMs, 1900 * kMs);
         return works(s) && hz && std::fabs(*hz - 50) < 0.5;
       }},
      {"tick_started_after_transceiver", 1, 0, 3 * kSec, true,
       "Delay_ms polls COUNTFLAG of a SysTick not yet counting: hangs before the first line (SYST_CSR)",
       [](Session& s) { return no_console(s) && !on_air(s); }, "wait.never-ends", true},
      // Interrupts and sleep.
      {"interrupts_left_masked", 1, 0, 3 * kSec, true,
       "PRIMASK left set: no tick is taken; the start-up line, then no LED, no frame (PRIMASK)",
       [](Session& s) { return on_line(s) && s.console().size() == 1 && !on_air(s) && s.led_flashes().empty(); },
       "irq.masked", true},
      {"sleep_on_exit", 7, 1 * kSec, 3 * kSec, true,
       "the core sleeps again at each handler's return, the loop never runs: frames go on, the press "
       "starts no Stop 2 (SCR.SLEEPONEXIT)",
       [](Session& s) { return !in_mode_after(s, "stop2", 1 * kSec) && acked(s) > 0; }, "core.sleep-on-exit", true},
      // The backup domain.
      {"backup_access_on_cold_start_only", 1, 0, 5 * kSec, true,
       "DBP stays 0 after a reset with the LSE running: the frame counter is not kept (PWR_CR1 DBP)",
       [](Session& s) { return acked(s) >= 2 && s.backup(1) == 1; }, "rtc.no-backup-access", true},
      // Pins.
      {"csn_not_an_output", 1, 0, 3 * kSec, true,
       "PA4 keeps its reset analog mode: CSN floats, \"not responding\", nothing on the air (GPIO MODER)",
       [](Session& s) { return starts(s, "The transceiver nRF24L01 is not responding.") && !on_air(s); },
       "gpio.not-an-output", true},
      {"led_open_drain", 1, 0, 3 * kSec, true,
       "an open-drain output only pulls low: the LED, lit by a high pin, stays dark (GPIO OTYPER)",
       [](Session& s) { return s.led_flashes().empty() && works(s); }, "gpio.open-drain-undriven", true},
      {"exti0_on_port_a", 1, 1 * kSec, 5 * kSec, false,
       "EXTI line 0 follows PA0, not the IRQ on PB0: its handler only acknowledges, the tick ends every wait",
       works},
      // The console.
      // A good board prints its first line within 30 ms.
      {"no_usart2_clock", 1, 0, 100 * kMs, true,
       "USART2 reads 0 with its clock off: the first character waits for TXE forever, no line (RCC_APB1ENR1)",
       no_console, "bus.clock-off", true},
      {"usart_9600", 1, 0, 3 * kSec, true,
       "the terminal at 115200 receives garbage and framing errors; frames go on (USART_BRR)",
       [](Session& s) { return !on_line(s) && acked(s) > 0; }, "usart.baud-rate", true},
      {"usart_two_stop_bits", 1, 0, 3 * kSec, false,
       "a second stop bit is idle time to a terminal taking 8N1", works},
      // The transceiver.
      {"spi_slave", 1, 0, 3 * kSec, true,
       "SPI1 a slave: nothing drives SCK, the first byte never completes: no start-up line, nothing on the air "
       "(SPI_CR1 MSTR)",
       [](Session& s) { return no_console(s) && !on_air(s); }, "spi.not-master", true},
      {"crc_two_bytes", 1, 0, 3 * kSec, true,
       "the station, on a 1-byte CRC, drops every frame: no ACK, MAX RETRANSMIT (CONFIG CRCO)",
       [](Session& s) { return on_air(s) && acked(s) == 0; }, "station.frame-ignored", true},
      {"crc_off", 1, 0, 3 * kSec, false,
       "EN_CRC is forced high while EN_AA has a bit set: the frames keep their 1-byte CRC (CONFIG EN_CRC)",
       works},
      {"ard_250us", 1, 0, 3 * kSec, true,
       "the ACK comes 390 us after the frame, past a 250 us ARD: none is taken, MAX RETRANSMIT (SETUP_RETR; "
       "500 us or more at 250 kbit/s)",
       [](Session& s) { return on_air(s) && acked(s) == 0; }, "nrf24.ard-too-short", true},
      {"never_powered_up", 1, 0, 3 * kSec, true,
       "PWR_UP never set: the chip stays powered down and CE starts nothing: no frame on the air (CONFIG PWR_UP)",
       [](Session& s) { return on_line(s) && !on_air(s); }, "nrf24.powered-down", true},
  };
  return table;
}

class HeldOut2 : public ::testing::TestWithParam<Row> {};

TEST_P(HeldOut2, TheRunShowsWhatTheBoardDoes) {
  const Row& r = GetParam();
  if (r.bench_wrong) GTEST_SKIP() << "the bench is wrong here: " << r.bench_wrong << "; the real board: " << r.board;
  Session s(test_image(std::string("mistake_heldout2_") + r.name), BoardConfig{.strict = false});
  s.warm(r.experiment, 1);
  if (r.press) s.press_in(r.press);
  s.run(r.run);
  EXPECT_TRUE(r.shows(s)) << (r.matters ? "the run does not show what the real board does: "
                                        : "the run is not a good board's, yet the real board: ")
                          << r.board;
  std::string said;
  bool says_told = false;
  for (const auto& e : s.events(EventKind::diag)) {
    if (said.empty()) said = e.diag().id;
    if (r.says && e.diag().id == r.says) {
      if (!says_told) said = e.diag().id + ": " + e.diag().text;
      says_told = true;
    }
  }
  if (r.says) {
    EXPECT_TRUE(says_told) << "no report " << r.says << (said.empty() ? "" : "; the first report is " + said);
  }
  std::printf("%s | %s | %s\n", r.name, r.board, said.empty() ? "(nothing)" : said.c_str());
}

INSTANTIATE_TEST_SUITE_P(Mistakes, HeldOut2, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The table and the share, as the rows state them (each row's case checks its own).
TEST(HeldOut2Share, TheTable) {
  int matter = 0, told = 0, silent = 0;
  std::string table = "mistake | the real board | the bench says\n";
  for (const auto& r : rows()) {
    std::string says = r.says ? std::string(r.says) + (r.cause ? " (the cause)" : " (where it stopped)") : "(nothing)";
    if (r.bench_wrong) says += std::string("; the run is wrong: ") + r.bench_wrong;
    if (!r.matters) says += "; does not matter";
    table += std::string(r.name) + " | " + r.board + " | " + says + "\n";
    matter += r.matters;
    told += r.matters && r.cause;
    silent += r.matters && !r.says;
  }
  std::printf("%ssecond held-out set: %zu mistakes, %d matter, told with their cause: %d (%d %%), silent: %d\n",
              table.c_str(), rows().size(), matter, told, matter ? told * 100 / matter : 0, silent);
}

// The correct image in each set-up the rows use prints no note: a report means a mistake.
struct RunOf {
  std::uint32_t experiment;
  Picos press;
  Picos run;
};

void PrintTo(const RunOf& u, std::ostream* os) {
  *os << "experiment " << u.experiment << (u.press ? ", a press," : ",") << " " << u.run / kSec << " s";
}

class GoodImage : public ::testing::TestWithParam<RunOf> {};

TEST_P(GoodImage, PrintsNoNote) {
  const RunOf& u = GetParam();
  Session s("expe_txrx", BoardConfig{.strict = false});
  s.warm(u.experiment, 1);
  if (u.press) s.press_in(u.press);
  s.run(u.run);
  for (const auto& e : s.events(EventKind::diag))
    ADD_FAILURE() << diag_level_name(e.diag().level) << " " << e.diag().id << " at " << e.t / kUs
                  << " us: " << e.diag().text;
}

INSTANTIATE_TEST_SUITE_P(HeldOut2, GoodImage,
                         ::testing::Values(RunOf{1, 0, 5 * kSec}, RunOf{1, 1 * kSec, 5 * kSec}, RunOf{2, 0, 3 * kSec},
                                           RunOf{7, 1 * kSec, 3 * kSec}),
                         [](const auto& info) {
                           return "experiment_" + std::to_string(info.param.experiment) +
                                  (info.param.press ? "_press" : "");
                         });

}  // namespace
}  // namespace bench::test
