// A third held-out set of firmware mistakes, made apart from the other two and from the
// notes the bench gives (firmware/mistakes.cmake, the heldout3_ images): set-up steps in
// the wrong order, a bit or a wait left out, a wrong register, constant or access width,
// a stale clock variable, a test turned round. Each row says what the real board does
// (and which facts say so), checks that the run shows it, and names the report the bench
// gives, if any, and whether that report names the cause or only the symptom or where the
// board got stuck. Some slips change nothing a board shows: their rows check that the run
// is a good board's and are not counted.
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

// How a run starts and what a person does during it.
struct Setup {
  std::uint32_t experiment;  // warm start in this experiment; 0: a cold start
  Picos press;               // a press this long after the start; 0: none
  Picos reset;               // a reset this long after the start; 0: none
  Picos run;                 // board time the symptom needs
};

void start(Session& s, const Setup& u) {
  if (u.experiment == 0)
    s.cold();
  else
    s.warm(u.experiment, 1);
  if (u.press) s.press_in(u.press);
  if (u.reset) s.reset_in(u.reset);
  s.run(u.run);
}

struct Row {
  const char* name;           // build/fw-test/mistake_heldout3_<name>.elf
  Setup setup;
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
int acked(Session& s, Picos from = 0) {
  int n = 0;
  for (const auto& e : s.events(EventKind::radio, from)) n += e.radio().acked;
  return n;
}
bool on_air(Session& s) { return !s.events(EventKind::radio).empty(); }
// The payloads that went on the air, each once.
std::size_t payloads(Session& s) {
  std::vector<std::string> seen;
  for (const auto& e : s.events(EventKind::radio))
    if (seen.empty() || seen.back() != e.radio().payload) seen.push_back(e.radio().payload);
  return seen.size();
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
// The first stay in `mode` that starts after `after`.
const Interval* first_in(const std::vector<Interval>& stays, const char* mode) {
  for (const auto& iv : stays)
    if (iv.mode == mode) return &iv;
  return nullptr;
}
bool never_ends(Session& s, const char* mode, Picos after) {
  const auto stays = s.low_power(after);
  const Interval* iv = first_in(stays, mode);
  return iv && iv->end == kNever;
}
bool lasts_s(Session& s, const char* mode, Picos after, double seconds) {
  const auto stays = s.low_power(after);
  const Interval* iv = first_in(stays, mode);
  return iv && iv->end != kNever && std::fabs(static_cast<double>(iv->end - iv->start) / kSec - seconds) < 0.05;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Low power and clocks.
      {"sleepdeep_left_set", {7, 1 * kSec, 0, 9400 * kMs}, true,
       "SLEEPDEEP stays set after Stop 2: each later WFI asks for Stop 2 while WUTF is still set, the entry "
       "is ignored and the loop spins in Run, about 2.6 mA instead of Sleep's 0.7 mA (SCR "
       "SLEEPDEEP; Stop entry ignored while a wake-up flag is set: hw-facts 5, power-facts)",
       [](Session& s) {
         const auto stays = s.low_power(1 * kSec);
         const Interval* stop = first_in(stays, "stop2");
         if (!stop || stop->end == kNever) return false;
         const Picos woke = stop->end;
         const double amps = s.machine().current().average(woke + 50 * kMs, woke + 350 * kMs).total();
         return !first_in(s.low_power(woke), "sleep") && amps > 2e-3;
       },
       "stop.entry-ignored", false},
      {"core_clock_not_updated", {1, 0, 0, 1 * kSec}, true,
       "SystemCoreClock keeps its 4 MHz reset value: the SysTick reload is 40 000 at 80 MHz, a 0.5 ms tick, "
       "a frame every 0.1 s instead of 2 s (SYST_RVR; the firmware's clock variable)",
       [](Session& s) { return std::fabs(s.tick_seconds() - 0.5e-3) < 0.01e-3 && payloads(s) >= 8; }},
      {"pll_lock_wait_removed", {1, 0, 0, 3 * kSec}, false,
       "SW = PLL before PLLRDY: the switch takes effect once the PLL is locked and the firmware waits on SWS, "
       "so nothing changes (RCC_CFGR SW/SWS; a switch to a clock not ready waits for it)",
       [](Session& s) { return core_at_mhz(s, 80) && works(s); }, "rcc.clock-not-ready"},
      {"tick_interrupt_not_enabled", {1, 0, 0, 3 * kSec}, true,
       "TICKINT left 0: the counter runs and Delay_ms works, but the tick handler never runs: the start-up "
       "line, then no LED, no frame, a flat clock monitor (SYST_CSR TICKINT)",
       [](Session& s) {
         return on_line(s) && s.console().size() == 1 && !on_air(s) && s.led_flashes().empty() &&
                s.var("ticks") == 0;
       }},
      // The backup domain and the RTC.
      {"pwr_clock_after_backup_access", {1, 0, 0, 5 * kSec}, true,
       "DBP written before the PWR clock is on: the write is lost, the backup registers stay read-only and "
       "the frame counter is not kept across a reset (RCC_APB1ENR1 PWREN, PWR_CR1 DBP: hw-facts 2, 5)",
       [](Session& s) { return acked(s) >= 2 && s.backup(1) == 1; }, "bus.clock-off", true},
      {"rtc_locked_before_timer_start", {7, 1 * kSec, 0, 10 * kSec}, true,
       "the RTC relocked before WUTE is set: that write is ignored, the wake-up timer never runs and Stop 2 "
       "never ends (RTC_WPR, RTC_CR WUTE: hw-facts 7)",
       [](Session& s) { return never_ends(s, "stop2", 1 * kSec); }, "rtc.write-protected", true},
      {"wakeup_reload_off_by_one", {7, 1 * kSec, 0, 10500 * kMs}, true,
       "WUT = 8 on the 1 Hz clock: the flag rises after WUT + 1 = 9 s, Stop 2 lasts 9 s, not 8 (RTC_WUTR: "
       "hw-facts 7)",
       [](Session& s) { return lasts_s(s, "stop2", 1 * kSec, 9.0); }},
      {"lse_wait_removed", {0, 0, 0, 4500 * kMs}, false,
       "the RTC's initialisation mode waits for the RTC clock anyway: INITF rises once the crystal runs and "
       "the cold start goes on as with the wait (RTC_ISR INITF)",
       works, "rtc.clock-stopped"},
      {"rtc_clock_lsi", {0, 0, 0, 3 * kSec}, true,
       "RTCSEL = LSI with the LSI off: the RTC has no clock, INITF never rises, the cold start hangs before "
       "the first line (RCC_BDCR RTCSEL, RCC_CSR LSION: hw-facts 2)",
       [](Session& s) { return s.console().empty() && !on_air(s); }, "rtc.clock-stopped", true},
      {"lse_test_inverted", {2, 1 * kSec, 4 * kSec, 5 * kSec}, true,
       "the test turned round resets the backup domain at the press while the LSE runs: backup registers "
       "cleared, the RTC unclocked, the LSE restarted; after the next reset the board starts experiment 1 at "
       "80 MHz, not 2 (RCC_BDCR BDRST: hw-facts 2)",
       [](Session& s) { return s.backup(0) == 1 && core_at_mhz(s, 80); }},
      // Interrupts and pins.
      {"radio_irq_wrong_nvic_line", {7, 3 * kSec, 0, 6 * kSec}, true,
       "IRQ 7 (EXTI1) enabled instead of 6 (EXTI0): the transceiver's first IRQ leaves EXTI_PR1 bit 0 set for "
       "good, the press's Stop 2 entry is ignored and the board goes on sending (NVIC_ISER0, EXTI_PR1: "
       "hw-facts 5, 8, 13)",
       [](Session& s) { return !first_in(s.low_power(3 * kSec), "stop2") && acked(s, 3 * kSec) > 0; },
       "stop.entry-ignored", false},
      {"select_before_gpio_clock", {1, 0, 0, 1 * kSec}, true,
       "the button read before GPIOC's clock is on reads 0, as if held: every start selects the next "
       "experiment, here 2 at 24 MHz instead of 1 (RCC_AHB2ENR GPIOCEN)",
       [](Session& s) { return s.backup(0) == 2 && core_at_mhz(s, 24); }, "bus.clock-off", true},
      // The console.
      {"usart_oversampling_8", {1, 0, 0, 3 * kSec}, false,
       "OVER8 with BRR from 2 fck / baud and its low nibble shifted: the same 115200 (USART_CR1 OVER8, "
       "USART_BRR)",
       works},
      {"usart_waits_for_tc", {1, 0, 0, 3 * kSec}, false,
       "TC, cleared by each TDR write, rises when a character has left: the next waits for it, a fraction "
       "of a bit between characters, the same text (USART_ISR TC)",
       works},
      // The SPI link and the transceiver driver.
      {"spi_dr_word_write", {1, 0, 0, 2100 * kMs}, true,
       "a word store to the 16-bit SPI1_DR is a halfword access, which packs two 8-bit frames: each byte goes out with a 0x00 after it and the "
       "replies slip: \"not responding\", nothing acknowledged (SPI DR data packing: hw-facts 11)",
       [](Session& s) { return starts(s, "The transceiver nRF24L01 is not responding.") && acked(s) == 0; },
       "spi.csn-mid-frame", false},
      {"status_flags_written_zero", {1, 0, 0, 5 * kSec}, true,
       "the STATUS flags clear on 1: written 0, TX_DS stays set, the next poll ends at once, CE drops after "
       "4 us and nothing is sent, yet each line says OK (STATUS, CE pulse of 10 us: power-facts)",
       [](Session& s) { return payloads(s) == 1 && s.console().size() == 3 && works(s); },
       "nrf24.ce-pulse-short", false},
      {"status_from_fifo_register", {1, 0, 0, 3 * kSec}, true,
       "FIFO_STATUS polled for STATUS: its TX_EMPTY bit (0x10), set once the acknowledged payload leaves, "
       "reads as MAX_RT: every delivered frame is logged \"[11] MAX RETRANSMIT\" (FIFO_STATUS 0x17)",
       [](Session& s) {
         const auto c = s.console();
         return acked(s) > 0 && c.size() == 2 && c[1].find("<: [11] MAX RETRANSMIT") != std::string::npos;
       }},
      {"power_up_delay_removed", {1, 0, 0, 3 * kSec}, false,
       "the first frame goes 2 s after PWR_UP, long after the 1.5 ms crystal start-up, and the CONFIG write "
       "that follows changes no bit (Tpd2stby: power-facts)",
       works},
      {"payload_22_bytes", {1, 0, 0, 3 * kSec}, true,
       "the station takes 32-byte payloads: a 22-byte frame fails its CRC there, no ACK, MAX RETRANSMIT",
       [](Session& s) { return on_air(s) && acked(s) == 0; }, "station.frame-ignored", true},
      {"data_pipe_2", {1, 0, 0, 3 * kSec}, true,
       "pipe 2's default address C2C2C2C2C3: the station listens on C2C2C2C2C2, no ACK, MAX RETRANSMIT "
       "(RX_ADDR_P2 reset value: power-facts)",
       [](Session& s) { return on_air(s) && acked(s) == 0; }, "station.frame-ignored", true},
  };
  return table;
}

class HeldOut3 : public ::testing::TestWithParam<Row> {};

TEST_P(HeldOut3, TheRunShowsWhatTheBoardDoes) {
  const Row& r = GetParam();
  if (r.bench_wrong) GTEST_SKIP() << "the bench is wrong here: " << r.bench_wrong << "; the real board: " << r.board;
  Session s(test_image(std::string("mistake_heldout3_") + r.name), BoardConfig{.strict = false});
  start(s, r.setup);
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

INSTANTIATE_TEST_SUITE_P(Mistakes, HeldOut3, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The table and the share, as the rows state them (each row's case checks its own).
TEST(HeldOut3Share, TheTable) {
  int matter = 0, told = 0, silent = 0;
  std::string table = "mistake | the real board | the bench says\n";
  for (const auto& r : rows()) {
    std::string says = !r.says     ? std::string("(nothing)")
                       : !r.matters ? std::string(r.says)
                       : std::string(r.says) + (r.cause ? " (the cause)" : " (a symptom or where it stopped)");
    if (r.bench_wrong) says += std::string("; the run is wrong: ") + r.bench_wrong;
    if (!r.matters) says += "; does not matter";
    table += std::string(r.name) + " | " + r.board + " | " + says + "\n";
    matter += r.matters;
    told += r.matters && r.cause;
    silent += r.matters && !r.says;
  }
  std::printf("%sthird held-out set: %zu mistakes, %d matter, told with their cause: %d (%d %%), silent: %d\n",
              table.c_str(), rows().size(), matter, told, matter ? told * 100 / matter : 0, silent);
}

// The correct image in each set-up the rows use prints no note: a report means a mistake.
class GoodImage : public ::testing::TestWithParam<Setup> {};

void PrintTo(const Setup& u, std::ostream* os) {
  *os << (u.experiment ? "experiment " + std::to_string(u.experiment) : std::string("cold start"))
      << (u.press ? ", a press" : "") << (u.reset ? ", a reset" : "") << ", " << u.run / kMs << " ms";
}

TEST_P(GoodImage, PrintsNoNote) {
  Session s("expe_txrx", BoardConfig{.strict = false});
  start(s, GetParam());
  for (const auto& e : s.events(EventKind::diag))
    ADD_FAILURE() << diag_level_name(e.diag().level) << " " << e.diag().id << " at " << e.t / kUs
                  << " us: " << e.diag().text;
}

INSTANTIATE_TEST_SUITE_P(HeldOut3, GoodImage,
                         ::testing::Values(Setup{0, 0, 0, 4500 * kMs}, Setup{1, 0, 0, 5 * kSec},
                                           Setup{2, 1 * kSec, 4 * kSec, 5 * kSec},
                                           Setup{7, 1 * kSec, 0, 10500 * kMs}, Setup{7, 3 * kSec, 0, 6 * kSec}),
                         [](const auto& info) {
                           const Setup& u = info.param;
                           return (u.experiment ? "experiment_" + std::to_string(u.experiment) : std::string("cold")) +
                                  (u.press ? "_press_at_" + std::to_string(u.press / kSec) + "s" : "") +
                                  (u.reset ? "_reset" : "");
                         });

}  // namespace
}  // namespace bench::test
