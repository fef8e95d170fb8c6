// SPI1: registers, frame timing, FIFO flags, DR access widths, the exchange with the
// slave, and misuse reports.
#include "mcu/spi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bench {
namespace {

// Exercises the SPI model as the firmware sees it, with a callback standing in for the wires. A
// byte or halfword written to the data register passes through the transmit FIFO and the shift
// register, is handed to the exchange callback as a frame, and its answer lands in the receive
// FIFO. The answer is the complement of what was sent, so every expected read follows from the
// written value. Tests advance the scheduler by exact frame times and check flags, FIFO levels,
// frame settings and reports. Reading the status register can itself clear flags, so the order of
// reads matters in the fault and overrun tests.
constexpr std::uint32_t kMaster = Spi::kMstr | Spi::kSsm | Spi::kSsi;  // master, software NSS high
// The prescaler is 2 << BR, so a field value of 3 divides by 16. At 80 MHz a bit lasts 200 ns and
// an 8-bit frame 1600 ns, the step used through most tests.
constexpr std::uint32_t kDiv16 = 3u << Spi::kBrShift;
constexpr std::uint32_t kCr2Reset = 0x0700;

class SpiTest : public ::testing::Test {
 protected:
  SpiTest() {
    // The wires answer each frame with its complement.
    spi.exchange = [this](const Spi::Frame& f) {
      calls.push_back("exchange " + std::to_string(f.out));
      // Keeps the low byte only; tests with wider frames look at frames, which holds the whole
      // value.
      exchanged.push_back(static_cast<std::uint8_t>(f.out));
      frames.push_back(f);
      // The mask cuts the complement to the frame width: 0x3C in 8 bits answers 0xC3, and 0x0F in
      // 4 bits answers 0.
      return static_cast<std::uint16_t>(~f.out & ((1u << f.bits) - 1));
    };
  }

  // Master, mode 0, MSB first, 8-bit frames, RXNE at one byte, enabled.
  void start_master(std::uint32_t br = kDiv16, std::uint32_t extra_cr1 = 0) {
    // FRXTH lowers the receive threshold to one byte. Without it a single received byte would not
    // raise RXNE.
    spi.write(Spi::kCr2, kCr2Reset | Spi::kFrxth, 4);
    // CR1 is written first without SPE because changing the clock divider on an enabled SPI is
    // reported as an error. The second write adds SPE alone.
    spi.write(Spi::kCr1, kMaster | br | extra_cr1, 4);
    spi.write(Spi::kCr1, kMaster | br | extra_cr1 | Spi::kSpe, 4);
  }
  // Runs each event at its own deadline, including one due exactly at t, so a check at t sees the
  // frame that ends there.
  void run_until(Picos t) {
    while (sched.next_deadline() <= t) {
      sched.advance_to(sched.next_deadline());
      sched.run_due();
    }
    sched.advance_to(t);
  }
  // Not a neutral peek: this read completes the clearing of OVR after a data read and is the first
  // step in clearing MODF.
  std::uint32_t sr() { return spi.read(Spi::kSr, 4); }
  // A two-bit level in quarters of the FIFO; with 8-bit frames, levels 1 and 2 mean that many
  // frames.
  static std::uint32_t frlvl(std::uint32_t sr) { return (sr >> Spi::kFrlvlShift) & 3; }
  static std::uint32_t ftlvl(std::uint32_t sr) { return (sr >> Spi::kFtlvlShift) & 3; }

  Scheduler sched;
  RecordingReporter rep;
  FixedClocks clocks;
  Spi spi{sched, rep, clocks};
  std::vector<std::string> calls;
  std::vector<std::uint8_t> exchanged;
  std::vector<Spi::Frame> frames;
};

TEST_F(SpiTest, ResetValues) {
  const struct {
    std::uint32_t offset, value;
  } regs[] = {{Spi::kCr1, 0}, {Spi::kCr2, 0x0700}, {Spi::kSr, 0x0002}, {Spi::kCrcpr, 0x0007},
              {Spi::kRxcrcr, 0},  {Spi::kTxcrcr, 0}};
  for (const auto& r : regs) EXPECT_EQ(spi.read(r.offset, 4), r.value) << "offset " << r.offset;
  // And again after a system reset of a used SPI.
  start_master();
  spi.write(Spi::kDr, 0x12, 1);
  // The reset drops the frame in flight. Even a millisecond later nothing has been exchanged, so
  // no event from before the reset survives it.
  spi.reset();
  run_until(kMs);
  for (const auto& r : regs) EXPECT_EQ(spi.read(r.offset, 4), r.value) << "offset " << r.offset;
  EXPECT_TRUE(exchanged.empty());
}

TEST_F(SpiTest, FrameLastsEightBitTimesOfPclk2OverPrescaler) {
  const struct {
    std::uint64_t pclk2;
    std::uint32_t br;
    Picos bit_time;
  } cases[] = {
      {80'000'000, 3, 200 * kNs},                // /16: SCK 5 MHz
      {24'000'000, 3, 666'666},                  // /16: SCK 1.5 MHz
      {4'000'000, 0, 500 * kNs},                 // /2
      {80'000'000, 7, 3200 * kNs},               // /256
  };
  for (const auto& c : cases) {
    spi.reset();
    frames.clear();
    clocks.pclk2 = c.pclk2;
    start_master(c.br << Spi::kBrShift);
    const Picos t0 = sched.now();
    // Computed from the clock cycles and not as eight bit times, because the bit time is rounded.
    // At 24 MHz 128 cycles take 5333333 ps, while 8 x 666666 gives 5333328, which would miss the
    // exact end checked below.
    const Picos frame = cycles_to_picos(8u * (2u << c.br), c.pclk2);
    spi.write(Spi::kDr, 0xA5, 1);
    // One picosecond before the end the frame must still be busy with nothing received; at the end
    // both flags change together.
    run_until(t0 + frame - 1);
    EXPECT_TRUE(sr() & Spi::kBsy) << c.pclk2 << " BR " << c.br;
    EXPECT_FALSE(sr() & Spi::kRxne);
    run_until(t0 + frame);
    EXPECT_FALSE(sr() & Spi::kBsy);
    EXPECT_TRUE(sr() & Spi::kRxne);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].start, t0);
    EXPECT_EQ(frames[0].bit_time, c.bit_time);
    // Checks the complement of 0xA5 and leaves the receive FIFO empty.
    EXPECT_EQ(spi.read(Spi::kDr, 1), 0x5Au);
  }
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(SpiTest, ByteExchangeFlagSequence) {
  clocks.pclk2 = 80'000'000;
  start_master();
  EXPECT_EQ(sr(), Spi::kTxe);
  spi.write(Spi::kDr, 0x3C, 1);
  // The byte went straight to the shift register: FIFO empty, busy.
  EXPECT_EQ(sr(), Spi::kTxe | Spi::kBsy);
  run_until(sched.now() + 1600 * kNs);
  // One snapshot is compared as a whole, so any extra flag or a wrong FIFO level fails the test
  // along with a missing RXNE.
  const std::uint32_t done = sr();
  EXPECT_EQ(done, Spi::kTxe | Spi::kRxne | (1u << Spi::kFrlvlShift));
  EXPECT_EQ(spi.read(Spi::kDr, 1), 0xC3u);
  EXPECT_EQ(sr(), Spi::kTxe);
  EXPECT_EQ(exchanged, std::vector<std::uint8_t>{0x3C});
  EXPECT_TRUE(rep.errors.empty());
  EXPECT_TRUE(rep.notices.empty());
}

TEST_F(SpiTest, RxneThresholdQuarterVersusHalf) {
  clocks.pclk2 = 80'000'000;
  start_master();
  spi.write(Spi::kCr2, kCr2Reset, 4);  // FRXTH = 0: RXNE at two frames
  spi.write(Spi::kDr, 0x01, 1);
  run_until(sched.now() + 1600 * kNs);
  EXPECT_FALSE(sr() & Spi::kRxne);
  EXPECT_EQ(frlvl(sr()), 1u);
  // The threshold applies to what the FIFO already holds: lowering it raises RXNE for the waiting
  // byte without a new transfer.
  spi.write(Spi::kCr2, kCr2Reset | Spi::kFrxth, 4);  // quarter: one frame is enough
  EXPECT_TRUE(sr() & Spi::kRxne);
  spi.write(Spi::kCr2, kCr2Reset, 4);
  spi.write(Spi::kDr, 0x02, 1);
  run_until(sched.now() + 1600 * kNs);
  EXPECT_TRUE(sr() & Spi::kRxne);
  EXPECT_EQ(frlvl(sr()), 2u);
  // A halfword read takes both frames, the older in the low byte.
  EXPECT_EQ(spi.read(Spi::kDr, 2), 0xFDFEu);
  EXPECT_EQ(frlvl(sr()), 0u);
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(SpiTest, DataRegisterAccessWidth) {
  clocks.pclk2 = 80'000'000;
  // With 8-bit frames the access width decides how many frames go out. A word write counts as its
  // low halfword, so the upper 0x1234 is never sent.
  const struct {
    unsigned size;
    std::uint32_t value;
    std::vector<std::uint8_t> frames;
  } cases[] = {
      {1, 0xAA, {0xAA}},
      {2, 0xBBAA, {0xAA, 0xBB}},    // two frames, low byte first
      {2, 0x0042, {0x42, 0x00}},    // a halfword store of one byte still sends two
      {4, 0x1234BBAA, {0xAA, 0xBB}},
  };
  for (const auto& c : cases) {
    spi.reset();
    exchanged.clear();
    start_master();
    const Picos t0 = sched.now();
    spi.write(Spi::kDr, c.value, c.size);
    // Two frames take 3.2 us, so 10 us would also bring out any unwanted third one.
    run_until(t0 + 10 * kUs);
    EXPECT_EQ(exchanged, c.frames) << "size " << c.size;
    EXPECT_EQ(frlvl(sr()), c.frames.size()) << "size " << c.size;
  }
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(SpiTest, FramesReachTheSlaveInOrderBackToBack) {
  clocks.pclk2 = 80'000'000;
  start_master();
  const Picos t0 = sched.now();
  // The first byte leaves for the shift register at once, so four writes put only three in the
  // FIFO.
  for (std::uint8_t b : {0x10, 0x20, 0x30, 0x40}) spi.write(Spi::kDr, b, 1);
  // One frame shifting, three waiting: FIFO 3/4, TXE low until it drains to half.
  EXPECT_EQ(ftlvl(sr()), 3u);
  EXPECT_FALSE(sr() & Spi::kTxe);
  // At the end of the first frame the second byte moves out of the FIFO. Two are left, which is
  // half full, and TXE rises.
  run_until(t0 + 1600 * kNs);
  EXPECT_EQ(ftlvl(sr()), 2u);  // second frame shifting
  EXPECT_TRUE(sr() & Spi::kTxe);
  run_until(t0 + 4 * 1600 * kNs);
  EXPECT_EQ(calls, (std::vector<std::string>{"exchange 16", "exchange 32", "exchange 48", "exchange 64"}));
  ASSERT_EQ(frames.size(), 4u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Each frame starts at the very moment the previous one ends, with no gap between them.
    EXPECT_EQ(frames[i].start, t0 + static_cast<Picos>(i) * 1600 * kNs);
    EXPECT_EQ(frames[i].bit_time, 200 * kNs);
  }
  EXPECT_FALSE(sr() & Spi::kBsy);
  // All four answers fit in the receive FIFO unread, and come out in the order they were sent.
  for (std::uint8_t b : {0x10, 0x20, 0x30, 0x40}) EXPECT_EQ(spi.read(Spi::kDr, 1), static_cast<std::uint8_t>(~b));
}

TEST_F(SpiTest, EachFrameCarriesTheSettingsItWentOutWith) {
  clocks.pclk2 = 80'000'000;
  // With LSBFIRST the callback still gets 0x01 unreversed; the bit order travels in the lsb_first
  // field for the receiver to apply.
  const struct {
    std::uint32_t cr1, cr2;
    unsigned size;
    std::uint32_t value;
    unsigned bits;
    bool cpol, cpha, lsb;
    std::uint16_t out;
  } cases[] = {
      {0, kCr2Reset, 1, 0x3C, 8, false, false, false, 0x3C},
      {Spi::kCpol | Spi::kCpha, kCr2Reset, 1, 0x3C, 8, true, true, false, 0x3C},
      {Spi::kLsbFirst, kCr2Reset, 1, 0x01, 8, false, false, true, 0x01},
      {0, 0x0F00, 2, 0xBEEF, 16, false, false, false, 0xBEEF},  // one 16-bit frame per halfword
      {0, 0x0300, 1, 0xFF, 4, false, false, false, 0x0F},       // 4-bit frames keep their low bits
  };
  for (const auto& c : cases) {
    spi.reset();
    frames.clear();
    spi.write(Spi::kCr2, c.cr2 | Spi::kFrxth, 4);
    spi.write(Spi::kCr1, kMaster | kDiv16 | c.cr1 | Spi::kSpe, 4);
    spi.write(Spi::kDr, c.value, c.size);
    // Long enough for the widest case, since 16 bits at 200 ns take 3.2 us.
    run_until(sched.now() + 4 * kUs);
    ASSERT_EQ(frames.size(), 1u) << c.value;
    EXPECT_EQ(frames[0].bits, c.bits);
    EXPECT_EQ(frames[0].cpol, c.cpol);
    EXPECT_EQ(frames[0].cpha, c.cpha);
    EXPECT_EQ(frames[0].lsb_first, c.lsb);
    EXPECT_EQ(frames[0].out, c.out);
    EXPECT_EQ(spi.read(Spi::kDr, c.size), static_cast<std::uint32_t>(~c.out & ((1u << c.bits) - 1)));
  }
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(SpiTest, WithTheSixteenBitThresholdOneByteRaisesNoRxne) {
  clocks.pclk2 = 80'000'000;
  // Written directly because start_master() would set FRXTH, the very bit this test needs clear.
  spi.write(Spi::kCr1, kMaster | kDiv16 | Spi::kSpe, 4);  // FRXTH = 0 from reset
  spi.write(Spi::kDr, 0x11, 1);
  run_until(sched.now() + 4 * kUs);
  EXPECT_EQ(frlvl(sr()), 1u);
  EXPECT_FALSE(sr() & Spi::kRxne);
  spi.write(Spi::kDr, 0x22, 1);
  run_until(sched.now() + 4 * kUs);
  EXPECT_TRUE(sr() & Spi::kRxne);
}

TEST_F(SpiTest, OverrunKeepsOlderFramesAndClearsByDataThenStatusRead) {
  clocks.pclk2 = 80'000'000;
  start_master();
  // Four unread answers fill the receive FIFO, so the answer to the fifth byte has nowhere to go.
  for (std::uint8_t b : {1, 2, 3, 4}) spi.write(Spi::kDr, b, 1);
  run_until(sched.now() + 4 * 1600 * kNs);
  spi.write(Spi::kDr, 5, 1);
  run_until(sched.now() + 1600 * kNs);
  EXPECT_TRUE(sr() & Spi::kOvr);
  // The byte sent first was 1, which answers 0xFE; the lost fifth would have answered 0xFA. This
  // data read is the first half of clearing OVR.
  EXPECT_EQ(spi.read(Spi::kDr, 1), 0xFEu);  // the first frame, not the fifth
  EXPECT_TRUE(sr() & Spi::kOvr);           // this SR read completes the clearing sequence
  EXPECT_FALSE(sr() & Spi::kOvr);
}

TEST_F(SpiTest, ModeIsClockPolarityAndPhase) {
  const struct {
    std::uint32_t bits;
    int mode;
  } cases[] = {{0, 0}, {Spi::kCpha, 1}, {Spi::kCpol, 2}, {Spi::kCpol | Spi::kCpha, 3}};
  // CPOL weighs 2 and CPHA 1. SPE stays off, so the bits may change from case to case.
  for (const auto& c : cases) {
    spi.write(Spi::kCr1, kMaster | c.bits, 4);
    EXPECT_EQ(spi.mode(), c.mode);
  }
}

TEST_F(SpiTest, TransfersThatCannotReachTheSlaveAreReported) {
  const struct {
    const char* name;
    std::uint32_t cr1, cr2;
    const char* error;
  } cases[] = {
      {"disabled", kMaster | kDiv16, kCr2Reset, "SPE=0"},
      {"slave", Spi::kSsm | Spi::kSsi | kDiv16 | Spi::kSpe, kCr2Reset, "slave mode"},
  };
  for (const auto& c : cases) {
    spi.reset();
    rep.errors.clear();
    spi.write(Spi::kCr2, c.cr2, 4);
    spi.write(Spi::kCr1, c.cr1, 4);
    spi.write(Spi::kDr, 0x55, 1);
    // Far longer than a frame, so a transfer that wrongly started would have finished and shown in
    // exchanged or RXNE.
    run_until(sched.now() + 100 * kUs);
    ASSERT_EQ(rep.errors.size(), 1u) << c.name;
    EXPECT_NE(rep.errors[0].find(c.error), std::string::npos) << rep.errors[0];
    EXPECT_TRUE(exchanged.empty()) << c.name;
    EXPECT_EQ(sr() & (Spi::kBsy | Spi::kRxne), 0u) << c.name;
  }
}

TEST_F(SpiTest, ConfigurationChangesWhileEnabled) {
  const struct {
    const char* name;
    std::uint32_t offset, value;
    bool error;
  } cases[] = {
      {"BR", Spi::kCr1, kMaster | Spi::kSpe | (5u << Spi::kBrShift), true},
      {"CPOL", Spi::kCr1, kMaster | Spi::kSpe | kDiv16 | Spi::kCpol, true},
      {"CPHA", Spi::kCr1, kMaster | Spi::kSpe | kDiv16 | Spi::kCpha, true},
      {"DS", Spi::kCr2, 0x0F00 | Spi::kFrxth, true},
      {"FRXTH", Spi::kCr2, kCr2Reset, false},          // the firmware rewrites it every byte
      {"SPE again", Spi::kCr1, kMaster | Spi::kSpe | kDiv16, false},
  };
  for (const auto& c : cases) {
    spi.reset();
    start_master();
    // Cleared after the start-up, so only the write under test is counted.
    rep.errors.clear();
    spi.write(c.offset, c.value, 4);
    EXPECT_EQ(rep.errors.size(), c.error ? 1u : 0u) << c.name;
  }
}

TEST_F(SpiTest, ModeFaultWhenSoftwareSlaveSelectIsLow) {
  // With software slave select, SSI = 0 makes the master see its own select line low. The model
  // takes that as another master on the bus and drops both SPE and MSTR.
  spi.write(Spi::kCr1, Spi::kMstr | Spi::kSsm | Spi::kSpe, 4);  // SSI = 0
  ASSERT_EQ(rep.errors.size(), 1u);
  EXPECT_NE(rep.errors[0].find("mode fault"), std::string::npos);
  EXPECT_TRUE(sr() & Spi::kModf);  // this SR read is the first half of the clearing sequence
  EXPECT_EQ(spi.read(Spi::kCr1, 4) & (Spi::kSpe | Spi::kMstr), 0u);
  // This CR1 write, following the status read, is the second half of the clearing sequence. The
  // same write also puts MSTR and SPE back.
  spi.write(Spi::kCr1, kMaster | Spi::kSpe, 4);
  EXPECT_FALSE(sr() & Spi::kModf);
  EXPECT_EQ(spi.read(Spi::kCr1, 4), kMaster | Spi::kSpe);
}

TEST_F(SpiTest, TransmitFifoOverflowLosesTheFrame) {
  start_master();
  for (std::uint8_t b : {1, 2, 3, 4, 5}) spi.write(Spi::kDr, b, 1);  // one shifting, four queued
  EXPECT_TRUE(rep.errors.empty());
  // The shift register and the four FIFO places are taken, so the sixth byte is dropped with an
  // error and the queued ones stay as they were.
  spi.write(Spi::kDr, 6, 1);
  ASSERT_EQ(rep.errors.size(), 1u);
  EXPECT_NE(rep.errors[0].find("FIFO full"), std::string::npos);
  run_until(sched.now() + kMs);
  // The receive FIFO is not read here, so it overruns on the fifth answer, yet all five bytes
  // still go out: receiving does not hold back sending.
  EXPECT_EQ(exchanged, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(SpiTest, UnusedDataSizeReadsBackAsEightBits) {
  spi.write(Spi::kCr2, 0x0100, 4);  // DS = 0001 does not exist
  EXPECT_EQ(spi.read(Spi::kCr2, 4), 0x0700u);
}

TEST_F(SpiTest, UnmodelledFeaturesAreReported) {
  const struct {
    std::uint32_t offset, value;
  } cases[] = {{Spi::kCr2, kCr2Reset | Spi::kTxeIe},
               {Spi::kCr2, kCr2Reset | Spi::kRxDmaEn},
               {Spi::kCr2, kCr2Reset | Spi::kFrf},
               {Spi::kCr1, kMaster | Spi::kCrcEn},
               {Spi::kCr1, kMaster | Spi::kBidiMode}};
  // Each case adds one unsupported bit to an otherwise ordinary value, so exactly one report is
  // due.
  for (const auto& c : cases) {
    spi.reset();
    rep.unmodelled_.clear();
    spi.write(c.offset, c.value, 4);
    EXPECT_EQ(rep.unmodelled_.size(), 1u) << std::hex << c.value;
  }
}

TEST_F(SpiTest, FrameWaitsWhilePclk2IsStopped) {
  start_master();
  clocks.pclk2 = 0;
  spi.write(Spi::kDr, 0x77, 1);
  run_until(sched.now() + kMs);
  EXPECT_TRUE(exchanged.empty());
  // The frame counts as in progress from the write, so BSY is up although no clock moves it.
  EXPECT_TRUE(sr() & Spi::kBsy);
  clocks.pclk2 = 80'000'000;
  const Picos restart = sched.now();
  clocks.changed();
  run_until(restart + 1600 * kNs);
  ASSERT_EQ(frames.size(), 1u);
  // The frame's start is the moment the clock came back and not the moment of the write, so the
  // slave sees a full-length frame with no stretched bit.
  EXPECT_EQ(frames[0].start, restart);
}

}  // namespace
}  // namespace bench
