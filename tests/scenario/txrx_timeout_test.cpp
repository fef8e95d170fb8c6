// expe_txrx on the bench: a transmission that nothing ends. With no transceiver and MISO
// pulled low every STATUS read gives 0x00, so the poll uses its whole budget of 1 048 576
// reads (about 4 s at 80 MHz, all inside the tick handler) and the line ends in TIMEOUT
// without a bracketed status; the undelivered payload is dropped. One such frame costs the bench about a million SPI windows
// (half a minute and close to 2 GB of trace), so this program runs exactly one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bench_session.h"

namespace {

using namespace bench;
using bench::test::Session;

TEST(Timeout, WholePollBudgetThenTimeoutLine) {
  BoardConfig config;
  config.transceiver_fitted = false;
  config.miso_idle_high = false;
  Session s("expe_txrx", config);
  s.warm(1, 5).run(6400 * kMs);

  const std::string payload_hex = "456D697373696F6E207061717565745F455850015F0500000000000000000000";
  EXPECT_EQ(s.console(), (std::vector<std::string>{"The transceiver nRF24L01 is not responding.",
                                                   "Message a transmettre:>" + payload_hex + "<: TIMEOUT"}));
  EXPECT_EQ(s.backup(1), 6u);

  // After the payload window, STATUS reads only, each its own window, until CE falls.
  std::size_t payload = 0, status_reads = 0;
  std::vector<std::string> after_poll;
  Picos poll_start = 0, poll_end = 0;
  for (const auto& e : s.machine().log().events()) {
    if (e.kind() != EventKind::spi) continue;
    const auto& mosi = e.spi().mosi;
    if (mosi.size() == 33 && mosi[0] == 0xA0) {
      ++payload;
      poll_start = e.t;
    } else if (payload == 1 && mosi.size() == 2 && mosi[0] == 0x07 && mosi[1] == 0xFF) {
      // A run of identical windows is one event with its count.
      status_reads += e.repeat;
      poll_end = e.last_t;
    } else if (payload == 1) {
      after_poll.push_back(bench::test::hex_window(mosi));
    }
  }
  ASSERT_EQ(payload, 1u);
  EXPECT_EQ(status_reads, 1048576u);
  EXPECT_EQ(after_poll, std::vector<std::string>{"E1"}) << "a timeout clears no flag: it only drops the payload";

  // CE is high for the poll only, and low again at the end.
  std::vector<Picos> ce_edges;
  for (const auto& e : s.events(EventKind::pin))
    if (e.pin().pin == "PA8") ce_edges.push_back(e.t);
  ASSERT_EQ(ce_edges.size(), 2u);
  EXPECT_TRUE(bench::test::happened_between("CE up", ce_edges[0], poll_start, poll_end));
  EXPECT_TRUE(bench::test::happened_between("CE down", ce_edges[1], poll_end, s.now()));
  EXPECT_FALSE(s.machine().pin('A', 8));

  // The handler held the core for seconds: one overdue tick was taken when it returned,
  // the others were lost, so the tick count now lags the board's time.
  const double tick = s.tick_seconds() * kSec;  // in picoseconds
  const double blocked_ticks = static_cast<double>(poll_end - poll_start) / tick;
  EXPECT_GT(blocked_ticks, 300.0);
  const double elapsed_ticks = static_cast<double>(s.now() - s.last_reset()) / tick;
  EXPECT_NEAR(static_cast<double>(s.var("ticks")), elapsed_ticks - blocked_ticks + 1, 3.0);
}

}  // namespace
