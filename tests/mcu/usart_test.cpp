// USART2 transmit side: registers, character timing at the board's dividers, the TX
// line waveform, TXE/TC, frame formats, and misuse reports.
#include "mcu/usart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace bench {
namespace {

struct Edge {
  Picos t;
  bool level;
  bool operator==(const Edge&) const = default;
};

class UsartTest : public ::testing::Test {
 public:
  UsartTest() {
    usart.on_tx_level = [this](Picos t, bool level) { edges.push_back({t, level}); };
    usart.on_tx_char = [this](std::uint8_t data, Picos start, Picos bit_time) {
      chars.push_back(data);
      char_starts.push_back(start);
      bit_times.push_back(bit_time);
    };
  }

  // The firmware's set-up: frame and divider with UE = 0, then UE; then the idle frame
  // that TE sends is let pass.
  void start(std::uint64_t kernel_hz, std::uint32_t brr, std::uint32_t cr1 = 0, std::uint32_t cr2 = 0) {
    clocks.usart2 = kernel_hz;
    usart.write(Usart::kCr1, cr1 | Usart::kTe | Usart::kRe, 4);
    usart.write(Usart::kCr2, cr2, 4);
    usart.write(Usart::kBrr, brr, 4);
    usart.write(Usart::kCr1, cr1 | Usart::kTe | Usart::kRe | Usart::kUe, 4);
    run_until(sched.now() + 2 * kMs);
  }
  void run_until(Picos t) {
    while (sched.next_deadline() <= t) {
      sched.advance_to(sched.next_deadline());
      sched.run_due();
    }
    sched.advance_to(t);
  }
  std::uint32_t isr() { return usart.read(Usart::kIsr, 4); }
  void send(std::uint32_t data) { usart.write(Usart::kTdr, data, 4); }

  Scheduler sched;
  RecordingReporter rep;
  FixedClocks clocks;
  Usart usart{sched, rep, clocks};
  std::vector<Edge> edges;
  std::vector<std::uint8_t> chars;
  std::vector<Picos> char_starts, bit_times;
};

TEST_F(UsartTest, ResetValues) {
  const struct {
    std::uint32_t offset, value;
  } regs[] = {{Usart::kCr1, 0}, {Usart::kCr2, 0},  {Usart::kCr3, 0},          {Usart::kBrr, 0},
              {Usart::kGtpr, 0}, {Usart::kRtor, 0}, {Usart::kIsr, 0x020000C0}, {Usart::kRdr, 0},
              {Usart::kTdr, 0}};
  for (const auto& r : regs) EXPECT_EQ(usart.read(r.offset, 4), r.value) << "offset " << r.offset;
  start(80'000'000, 694);
  send('x');
  usart.reset();
  for (const auto& r : regs) EXPECT_EQ(usart.read(r.offset, 4), r.value) << "offset " << r.offset;
  EXPECT_TRUE(usart.tx_level());
}

TEST_F(UsartTest, CharacterTimeAtTheBoardDividers) {
  const struct {
    std::uint64_t kernel_hz;
    std::uint32_t brr;
  } cases[] = {{80'000'000, 694}, {24'000'000, 208}, {4'000'000, 35}};
  for (const auto& c : cases) {
    usart.reset();
    edges.clear();
    bit_times.clear();
    start(c.kernel_hz, c.brr);
    const Picos t0 = sched.now();
    auto bit = [&](unsigned n) { return t0 + cycles_to_picos(std::uint64_t{n} * c.brr, c.kernel_hz); };
    send(0x55);  // 0 1 0 1 0 1 0 1 0 1 on the line: an edge at every bit
    EXPECT_EQ(bit_times.at(0), cycles_to_picos(c.brr, c.kernel_hz));
    run_until(bit(10) - 1);
    EXPECT_FALSE(isr() & Usart::kTc) << c.brr;
    run_until(bit(10));
    EXPECT_TRUE(isr() & Usart::kTc) << c.brr;
    std::vector<Edge> expected;
    for (unsigned n = 0; n < 10; ++n) expected.push_back({bit(n), n % 2 == 1});
    EXPECT_EQ(edges, expected) << c.brr;
  }
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(UsartTest, TransmitterSendsAnIdleFrameFirst) {
  clocks.usart2 = 80'000'000;
  usart.write(Usart::kCr1, Usart::kTe | Usart::kRe, 4);
  usart.write(Usart::kBrr, 694, 4);
  usart.write(Usart::kCr1, Usart::kTe | Usart::kRe | Usart::kUe, 4);
  EXPECT_EQ(isr(), Usart::kTcbgt | Usart::kTeack | Usart::kReack | Usart::kTxe | Usart::kTc);
  const Picos t0 = sched.now();
  send('A');
  EXPECT_FALSE(isr() & Usart::kTxe);  // waits behind the idle frame
  run_until(t0 + cycles_to_picos(10 * 694, 80'000'000));
  ASSERT_EQ(char_starts.size(), 1u);
  EXPECT_EQ(char_starts[0], t0 + cycles_to_picos(10 * 694, 80'000'000));
  EXPECT_TRUE(isr() & Usart::kTxe);
}

TEST_F(UsartTest, TxeAndTcSequence) {
  start(80'000'000, 694);
  const Picos t0 = sched.now();
  const Picos frame = cycles_to_picos(10 * 694, 80'000'000);
  send('A');
  EXPECT_EQ(isr() & (Usart::kTxe | Usart::kTc), Usart::kTxe);  // taken by the shift register at once
  send('B');
  EXPECT_EQ(isr() & (Usart::kTxe | Usart::kTc), 0u);  // B waits in TDR
  run_until(t0 + frame);
  EXPECT_EQ(isr() & (Usart::kTxe | Usart::kTc), Usart::kTxe);  // B on the line, TDR empty
  run_until(t0 + 2 * frame - 1);
  EXPECT_FALSE(isr() & Usart::kTc);
  run_until(t0 + 2 * frame);
  EXPECT_TRUE(isr() & Usart::kTc);
  usart.write(Usart::kIcr, Usart::kTccf, 4);
  EXPECT_FALSE(isr() & Usart::kTc);
  EXPECT_EQ(chars, (std::vector<std::uint8_t>{'A', 'B'}));
  EXPECT_EQ(char_starts, (std::vector<Picos>{t0, t0 + frame}));
  EXPECT_TRUE(usart.tx_level());
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(UsartTest, FrameFormats) {
  // Frame length in half bits and the level of each whole bit after the start bit.
  const struct {
    const char* name;
    std::uint32_t cr1, cr2, data;
    unsigned half_bits;
    const char* bits;  // data (and parity) bits on the line, first to last
  } cases[] = {
      {"8N1", 0, 0, 0x41, 20, "10000010"},
      {"8N2", 0, 2u << Usart::kStopShift, 0x41, 22, "10000010"},
      {"8N1.5", 0, 3u << Usart::kStopShift, 0x41, 21, "10000010"},
      {"8N0.5", 0, 1u << Usart::kStopShift, 0x41, 19, "10000010"},
      {"9N1", Usart::kM0, 0, 0x141, 22, "100000101"},
      {"7N1", Usart::kM1, 0, 0xC1, 18, "1000001"},  // bit 7 is not sent
      {"7E1", Usart::kPce, 0, 0x41, 20, "10000010"},               // two ones: even parity 0
      {"7O1", Usart::kPce | Usart::kPs, 0, 0x41, 20, "10000011"},  // odd parity 1
      {"8E1", Usart::kPce | Usart::kM0, 0, 0x07, 22, "111000001"},
  };
  const Picos half = 6250 * kNs;
  for (const auto& c : cases) {
    usart.reset();
    start(8'000'000, 100, c.cr1, c.cr2);  // 12.5 us bits
    const Picos t0 = sched.now();
    edges.clear();
    send(c.data);
    // TC rises at the end of the stop bits.
    run_until(t0 + static_cast<Picos>(c.half_bits) * half - 1);
    EXPECT_FALSE(isr() & Usart::kTc) << c.name;
    run_until(t0 + static_cast<Picos>(c.half_bits) * half);
    EXPECT_TRUE(isr() & Usart::kTc) << c.name;
    // The line read at the middle of each bit.
    auto level_at = [&](Picos t) {
      bool level = true;
      for (const auto& e : edges)
        if (e.t <= t) level = e.level;
      return level;
    };
    EXPECT_FALSE(level_at(t0 + half)) << c.name << ": start bit";
    const std::size_t n = std::string(c.bits).size();
    std::string bits;
    for (std::size_t i = 1; i <= n; ++i) bits += level_at(t0 + static_cast<Picos>(2 * i + 1) * half) ? '1' : '0';
    EXPECT_EQ(bits, c.bits) << c.name;
    EXPECT_TRUE(level_at(t0 + static_cast<Picos>(2 * n + 3) * half)) << c.name << ": stop bit";
  }
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(UsartTest, Oversampling8UsesTheShiftedDivider) {
  // 80 MHz, 115200 baud, OVER8: 2 fCK / baud = 1389 = 0x56D gives BRR 0x566; BRR[2:0]
  // holds USARTDIV[3:1], so the divider in use is 0x56C = 1388 half-clock periods.
  start(80'000'000, 0x566, Usart::kOver8);
  const Picos t0 = sched.now();
  send(0x55);
  run_until(t0 + kMs);
  ASSERT_EQ(bit_times.size(), 1u);
  EXPECT_EQ(bit_times[0], cycles_to_picos(1388, 2 * 80'000'000));
  EXPECT_EQ(edges.back().t, t0 + cycles_to_picos(9 * 1388, 2 * 80'000'000));
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(UsartTest, KernelClockIsReadAsEachCharacterStarts) {
  start(80'000'000, 694);
  send('a');
  send('b');
  clocks.usart2 = 24'000'000;  // a clock switch while 'a' is on the line
  clocks.changed();
  run_until(sched.now() + kMs);
  ASSERT_EQ(bit_times.size(), 2u);
  EXPECT_EQ(bit_times[0], cycles_to_picos(694, 80'000'000));
  EXPECT_EQ(bit_times[1], cycles_to_picos(694, 24'000'000));
}

TEST_F(UsartTest, CharacterWaitsForAStoppedKernelClock) {
  start(24'000'000, 208);
  clocks.usart2 = 0;
  send('z');
  run_until(sched.now() + kMs);
  EXPECT_TRUE(chars.empty());
  EXPECT_FALSE(isr() & Usart::kTxe);
  clocks.usart2 = 24'000'000;
  const Picos resume = sched.now();
  clocks.changed();
  ASSERT_EQ(char_starts.size(), 1u);
  EXPECT_EQ(char_starts[0], resume);
}

// The baud generator counts kernel clock periods: a kernel clock that stops under a frame
// (PCLK1 in Stop) freezes it with the line at its level, and the rest of the frame follows
// when the clock runs again, at the rate of the clock it then gets.
TEST_F(UsartTest, AFrameFreezesWhileTheKernelClockIsStoppedAndGoesOnAfter) {
  const struct {
    std::uint64_t hz_after;
    Picos stopped_for;  // 0: a clock switch under the frame, no stop
  } cases[] = {{24'000'000, kMs}, {48'000'000, 3 * kMs}, {16'000'000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz_after);
    // 0x0F goes out as start, 1111, 0000, stop: the line is low from bit 5 to the stop bit.
    usart.reset();
    start(24'000'000, 208);
    edges.clear();
    const Picos t0 = sched.now();
    const Picos bit = cycles_to_picos(208, 24'000'000);
    send(0x0F);
    const Picos stop_at = t0 + 6 * bit + bit / 2;
    run_until(stop_at);
    if (c.stopped_for > 0) {
      clocks.usart2 = 0;
      clocks.changed();
      run_until(stop_at + c.stopped_for);
      EXPECT_FALSE(usart.tx_level()) << "the line keeps the level of the bit it was in";
      EXPECT_EQ(edges.size(), 3u) << "start bit, rise to bit 1, fall to bit 5";
      EXPECT_FALSE(isr() & Usart::kTc);
    }
    clocks.usart2 = c.hz_after;
    clocks.changed();
    run_until(sched.now() + kMs);
    ASSERT_EQ(edges.size(), 4u);
    // What was left of the frame up to the stop bit's edge takes the new clock's time.
    const Picos stop_bit = t0 + static_cast<Picos>(9ull * 208 * kSec / 24'000'000);
    const Picos left =
        static_cast<Picos>(static_cast<unsigned __int128>(stop_bit - stop_at) * 24'000'000 / c.hz_after);
    EXPECT_EQ(edges[3], (Edge{stop_at + c.stopped_for + left, true}));
    EXPECT_TRUE(isr() & Usart::kTc);
    EXPECT_TRUE(rep.errors.empty());
  }
}

TEST_F(UsartTest, MisuseIsReported) {
  const struct {
    const char* name;
    std::function<void(UsartTest&)> act;
    const char* error;
    bool sent;
  } cases[] = {
      {"TDR with UE=0",
       [](UsartTest& f) {
         f.usart.write(Usart::kCr1, Usart::kTe, 4);
         f.send('x');
       },
       "UE=0", false},
      {"TDR with TE=0",
       [](UsartTest& f) {
         f.start(80'000'000, 694);
         f.usart.write(Usart::kCr1, Usart::kUe | Usart::kRe, 4);
         f.send('x');
       },
       "TE=0", false},
      {"BRR with UE=1",
       [](UsartTest& f) {
         f.start(80'000'000, 694);
         f.usart.write(Usart::kBrr, 208, 4);
       },
       "BRR", false},
      {"word length with UE=1",
       [](UsartTest& f) {
         f.start(80'000'000, 694);
         f.usart.write(Usart::kCr1, Usart::kUe | Usart::kTe | Usart::kM0, 4);
       },
       "word length", false},
      {"TDR while TXE=0",
       [](UsartTest& f) {
         f.start(80'000'000, 694);
         f.send('1');
         f.send('2');
         f.send('3');
       },
       "0x32 lost", true},
      {"UE cleared mid-character",
       [](UsartTest& f) {
         f.start(80'000'000, 694);
         f.send(0x00);
         f.run_until(f.sched.now() + 20 * kUs);
         f.usart.write(Usart::kCr1, Usart::kTe, 4);
       },
       "UE=0", true},
      {"divider below 16",
       [](UsartTest& f) {
         f.start(80'000'000, 15);
         f.send('x');
       },
       "below the minimum", false},
  };
  for (const auto& c : cases) {
    usart.reset();
    rep.errors.clear();
    chars.clear();
    edges.clear();
    c.act(*this);
    run_until(sched.now() + kMs);
    ASSERT_EQ(rep.errors.size(), 1u) << c.name;
    EXPECT_NE(rep.errors[0].find(c.error), std::string::npos) << c.name << ": " << rep.errors[0];
    EXPECT_EQ(!chars.empty(), c.sent) << c.name;
    EXPECT_TRUE(usart.tx_level()) << c.name;  // the line ends idle whatever happened
    EXPECT_TRUE(isr() & Usart::kTxe) << c.name;
  }
}

TEST_F(UsartTest, UnmodelledFeaturesAreReported) {
  const struct {
    std::uint32_t offset, value;
  } cases[] = {{Usart::kCr1, Usart::kTxeIe},  {Usart::kCr1, Usart::kTcIe},  {Usart::kCr2, 1u << 15 /* SWAP */},
               {Usart::kCr2, 1u << 17 /* TXINV */}, {Usart::kCr3, 1u << 7 /* DMAT */}, {Usart::kRqr, 1u << 1 /* break */}};
  for (const auto& c : cases) {
    usart.reset();
    rep.unmodelled_.clear();
    usart.write(c.offset, c.value, 4);
    EXPECT_EQ(rep.unmodelled_.size(), 1u) << c.offset << " " << std::hex << c.value;
  }
}

// One event per character where no one watches the line: the firmware sees TXE and TC
// at the same instants, and the line's changes, caught up late, carry the times the bit
// path gives them. Each case interrupts "Hi" at 115200 baud (80 MHz kernel clock) in
// its own way; the bit path runs each change at its time, the character path holds them
// back until someone looks.
TEST(UsartCharacterLevel, SameFlagsAndLineAsChangeByChange) {
  enum class Cut { kNone, kWatchMidCharacter, kDisableMidBlock, kClockSwitch, kCatchUpMidCharacter, kFrozen };
  struct Run {
    std::vector<Edge> edges;
    std::vector<std::pair<Picos, std::uint32_t>> flags;  // TXE and TC at each change of them
    int events = 0;
  };
  const Picos bit = cycles_to_picos(694, 80'000'000);
  auto run = [&](Cut cut, bool character_level) {
    Scheduler sched;
    RecordingReporter rep;
    FixedClocks clocks;
    clocks.usart2 = 80'000'000;
    Usart usart{sched, rep, clocks};
    Run r;
    usart.on_tx_level = [&](Picos t, bool level) { r.edges.push_back({t, level}); };
    // A write in the middle of a translated block: the changes due by its first
    // instruction have gone out, the later ones wait for the next boundary.
    Picos boundary = -1;
    usart.horizon = [&] { return boundary < 0 ? sched.now() : boundary; };
    usart.character_level = character_level;
    usart.edges_unwatched = [] { return true; };
    usart.write(Usart::kCr1, Usart::kTe, 4);
    usart.write(Usart::kBrr, 694, 4);
    usart.write(Usart::kCr1, Usart::kTe | Usart::kUe, 4);
    const Picos t0 = sched.now();
    auto record_flags = [&] {
      const std::uint32_t f = usart.read(Usart::kIsr, 4) & (Usart::kTxe | Usart::kTc);
      if (r.flags.empty() || r.flags.back().second != f) r.flags.push_back({sched.now(), f});
    };
    auto run_until = [&](Picos t) {
      while (sched.next_deadline() <= t) {
        sched.advance_to(sched.next_deadline());
        r.events += sched.run_due();
        record_flags();
      }
      sched.advance_to(t);
    };
    run_until(t0 + 10 * bit);  // the idle frame
    usart.write(Usart::kTdr, 'H', 4);
    usart.write(Usart::kTdr, 'i', 4);
    record_flags();
    const Picos mid = t0 + 14 * bit + bit / 3;  // in the middle of 'H' (its data bit 3)
    switch (cut) {
      case Cut::kNone: break;
      case Cut::kWatchMidCharacter:
        run_until(mid);
        usart.watch_edges();
        break;
      case Cut::kCatchUpMidCharacter:
        run_until(mid);
        usart.catch_up(mid);
        break;
      case Cut::kDisableMidBlock:
        // The bit path runs the changes due by the boundary, then the core reaches the
        // write without running those due since.
        boundary = mid - bit;
        run_until(boundary);
        sched.advance_to(mid);
        usart.write(Usart::kCr1, Usart::kTe, 4);
        boundary = -1;
        break;
      case Cut::kClockSwitch:
        run_until(mid);
        clocks.usart2 = 24'000'000;
        clocks.changed();
        break;
      case Cut::kFrozen:
        // The kernel clock stops under the frame (Stop); a listener asks for the changes
        // due meanwhile: a frozen frame has none until the clock runs again.
        run_until(mid);
        clocks.usart2 = 0;
        clocks.changed();
        run_until(mid + 3 * bit);
        if (character_level) usart.catch_up(sched.now());
        clocks.usart2 = 80'000'000;
        clocks.changed();
        break;
    }
    record_flags();
    run_until(t0 + 40 * bit);
    usart.catch_up(sched.now());
    return r;
  };
  for (const Cut cut : {Cut::kNone, Cut::kWatchMidCharacter, Cut::kDisableMidBlock, Cut::kClockSwitch,
                        Cut::kCatchUpMidCharacter, Cut::kFrozen}) {
    SCOPED_TRACE(static_cast<int>(cut));
    const Run bits = run(cut, false), chars = run(cut, true);
    EXPECT_EQ(chars.edges, bits.edges);
    EXPECT_EQ(chars.flags, bits.flags);
    ASSERT_FALSE(bits.edges.empty());
    if (cut == Cut::kNone) {
      EXPECT_EQ(chars.events, 3) << "the idle frame and one event per character";
      EXPECT_GT(bits.events, 10);
    }
  }
}

// Held back only where no one watches: a listener that sees each change at its time
// keeps the change-by-change events.
TEST(UsartCharacterLevel, WatchedLineGoesChangeByChange) {
  Scheduler sched;
  RecordingReporter rep;
  FixedClocks clocks;
  clocks.usart2 = 80'000'000;
  Usart usart{sched, rep, clocks};
  usart.character_level = true;
  usart.edges_unwatched = [] { return false; };
  std::vector<Picos> seen;  // when each change reaches the listener
  usart.on_tx_level = [&](Picos t, bool) { seen.push_back(t == sched.now() ? t : -1); };
  usart.write(Usart::kCr1, Usart::kTe | Usart::kUe, 4);
  usart.write(Usart::kBrr, 694, 4);
  while (sched.next_deadline() != kNever) {
    sched.advance_to(sched.next_deadline());
    sched.run_due();
  }
  usart.write(Usart::kTdr, 0x55, 4);
  EXPECT_FALSE(usart.deferring());
  while (sched.next_deadline() != kNever) {
    sched.advance_to(sched.next_deadline());
    sched.run_due();
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), -1), 0) << "every change at its own time";
}

}  // namespace
}  // namespace bench
