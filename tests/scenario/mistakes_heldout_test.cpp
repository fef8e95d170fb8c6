// The held-out set: plausible mistakes of other kinds than the gallery's, which the bench
// was not built against (firmware/mistakes.cmake, the heldout_ images). For each, what the
// real board shows (checked on the run: each matters) and the report that tells its cause,
// where the bench has one. Each mistake is a case of its own (they run in parallel); a
// last case prints the table and the share told with their cause, as the rows state them.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/bench_session.h"

namespace bench::test {
namespace {

struct HeldOut {
  const char* name;       // build/fw-test/mistake_heldout_<name>.elf
  std::uint32_t experiment;
  std::vector<Picos> presses;
  Picos run;
  const char* board;      // what the real board does
  std::function<bool(Session&)> shows;  // the run shows it
  const char* cause;      // the report's identifier; nullptr: none can tell it
};
void PrintTo(const HeldOut& h, std::ostream* os) { *os << h.name; }

bool never_ends(Session& s, const char* mode, Picos after) {
  for (const auto& iv : s.low_power(after))
    if (iv.mode == mode) return iv.end == kNever;
  return false;
}
bool no_mode(Session& s, const char* mode, Picos after) {
  for (const auto& iv : s.low_power(after))
    if (iv.mode == mode) return false;
  return true;
}
bool hangs(Session& s) { return s.console().empty() && s.events(EventKind::radio).empty(); }
std::size_t payloads(Session& s) {
  std::vector<std::string> seen;
  for (const auto& e : s.events(EventKind::radio))
    if (seen.empty() || seen.back() != e.radio().payload) seen.push_back(e.radio().payload);
  return seen.size();
}
int acked(Session& s) {
  int n = 0;
  for (const auto& e : s.events(EventKind::radio)) n += e.radio().acked;
  return n;
}

const std::vector<HeldOut>& held_out() {
  static const std::vector<HeldOut> cases = {
      {"wakeup_flag_not_cleared", 7, {1 * kSec, 11 * kSec}, 24 * kSec,
       "the second press enters no Stop 2: the WFI returns at once while WUTF is set",
       [](Session& s) { return !no_mode(s, "stop2", 1 * kSec) && no_mode(s, "stop2", 11 * kSec); }, "stop.entry-ignored"},
      {"wakeup_line_masked", 7, {1 * kSec}, 13 * kSec, "Stop 2 never ends",
       [](Session& s) { return never_ends(s, "stop2", 1 * kSec); }, "stop.no-wakeup-source"},
      {"wakeup_timer_not_started", 7, {1 * kSec}, 13 * kSec, "Stop 2 never ends",
       [](Session& s) { return never_ends(s, "stop2", 1 * kSec); }, "stop.no-wakeup-source"},
      {"no_deep_sleep", 7, {1 * kSec}, 13 * kSec, "Sleep instead of Stop 2: mA, not uA",
       [](Session& s) { return no_mode(s, "stop2", 1 * kSec); }, "sleep.deep-sleep-not-set"},
      {"stop1_for_stop2", 7, {1 * kSec}, 13 * kSec, "Stop 1 instead of Stop 2: more current",
       [](Session& s) { return no_mode(s, "stop2", 1 * kSec) && !no_mode(s, "stop1", 1 * kSec); },
       "lab.experiment-mode"},
      {"radio_line_not_cleared", 1, {}, 5 * kSec, "stops after the first frame",
       [](Session& s) { return payloads(s) == 1; }, "irq.never-ends"},
      {"tick_handler_misnamed", 1, {}, 3 * kSec, "stops at the first tick",
       [](Session& s) { return hangs(s); }, "irq.no-handler"},
      {"pll_from_hse", 1, {}, 3 * kSec, "hangs waiting for the PLL",
       [](Session& s) { return hangs(s); }, "rcc.pll-config"},
      {"wait_for_wrong_flag", 1, {}, 3 * kSec, "hangs waiting for PLLRDY instead of MSIRDY",
       [](Session& s) { return hangs(s); }, "wait.never-ends"},
      {"usart_receive_only", 1, {}, 3 * kSec, "no console, frames go out",
       [](Session& s) { return s.console().empty() && acked(s) > 0; }, "usart.not-enabled"},
      {"spi_never_enabled", 1, {}, 3 * kSec, "hangs at the first SPI byte",
       [](Session& s) { return hangs(s); }, "spi.not-enabled"},
      {"ce_never_raised", 1, {}, 7 * kSec, "no frame goes on the air; TIMEOUT after the poll budget",
       [](Session& s) { return s.events(EventKind::radio).empty() && !s.console().empty(); }, "nrf24.payload-not-sent"},
      {"led_alternate", 1, {}, 3 * kSec, "the LED stays dark",
       [](Session& s) { return s.led_flashes().empty(); }, "gpio.not-an-output"},
      {"address_width_4", 1, {}, 3 * kSec, "no frame acknowledged",
       [](Session& s) { return !s.events(EventKind::radio).empty() && acked(s) == 0; }, "station.frame-ignored"},
  };
  return cases;
}

class HeldOutMistakes : public ::testing::TestWithParam<HeldOut> {};

TEST_P(HeldOutMistakes, TheBenchTellsTheirCause) {
  const HeldOut& h = GetParam();
  Session s(test_image(std::string("mistake_heldout_") + h.name), BoardConfig{.strict = false});
  s.warm(h.experiment, 1);
  for (Picos t : h.presses) s.press_in(t);
  s.run(h.run);
  EXPECT_TRUE(h.shows(s)) << "the run does not show what the board does: " << h.board;
  std::string said;
  bool cause_told = false;
  for (const auto& e : s.events(EventKind::diag)) {
    if (said.empty()) said = e.diag().id;
    if (h.cause && e.diag().id == h.cause) {
      cause_told = true;
      said = e.diag().id;
    }
  }
  if (h.cause) {
    EXPECT_TRUE(cause_told) << "no report " << h.cause << (said.empty() ? "" : "; the first report is " + said);
  }
  std::printf("%s | %s | %s\n", h.name, h.board, said.empty() ? "(nothing)" : said.c_str());
}

INSTANTIATE_TEST_SUITE_P(HeldOut, HeldOutMistakes, ::testing::ValuesIn(held_out()),
                         [](const auto& info) { return std::string(info.param.name); });

// The table and the share, as the rows state them (each row's case checks its own: the
// run shows the mistake, and the report of its cause, where it has one, is told).
TEST(HeldOutMistakesShare, TheTable) {
  int told = 0, silent = 0;
  std::string table = "mistake | the real board | the bench says\n";
  for (const auto& h : held_out()) {
    table += std::string(h.name) + " | " + h.board + " | " + (h.cause ? h.cause : "(no report can tell it)") + "\n";
    told += h.cause != nullptr;
    silent += h.cause == nullptr;
  }
  const int matter = static_cast<int>(held_out().size());
  std::printf("%sheld-out mistakes that matter: %d, told with their cause: %d (%d %%), without a report of their "
              "cause: %d\n",
              table.c_str(), matter, told, matter ? told * 100 / matter : 0, silent);
}

}  // namespace
}  // namespace bench::test
