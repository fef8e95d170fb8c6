// The nRF24L01+ model, driven only through CSN, CE and SPI bytes, with the air and the
// receiving station around it.
#include "radio/nrf24.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "radio/air.h"
#include "radio/station.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {
namespace {

using Bytes = std::vector<std::uint8_t>;
using State = Nrf24::State;

// A register command is R or W combined with the register's number. NOP changes nothing and serves
// to clock an answer out.
constexpr std::uint8_t R = 0x00, W = 0x20, NOP = 0xFF;
constexpr std::uint8_t CONFIG = 0x00, EN_AA = 0x01, EN_RXADDR = 0x02, SETUP_AW = 0x03, SETUP_RETR = 0x04,
                       RF_CH = 0x05, RF_SETUP = 0x06, STATUS = 0x07, OBSERVE_TX = 0x08, RX_ADDR_P0 = 0x0A,
                       TX_ADDR = 0x10, RX_PW_P0 = 0x11, FIFO_STATUS = 0x17;
constexpr std::uint8_t W_TX_PAYLOAD = 0xA0, FLUSH_TX = 0xE1;

// Times of one exchange with the board's link settings (250 kbit/s, 5-byte address,
// 1-byte CRC, 32-byte payload, ARD 500 us, ARC 10).
constexpr Picos kSettle = 130 * kUs;
constexpr Picos kPacket = 1284 * kUs;
// 65 bits at 4 us each. With the settling time, an ACK is complete 390 us after the packet, inside
// the 500 us of ARD.
constexpr Picos kAck = 260 * kUs;
constexpr Picos kArd = 500 * kUs;
// 130 + 1284 + 500 = 1914 us. ARD counts from the packet's end, so the settling to RX lies within
// it and is not added. Eleven attempts take 21.054 ms, which is why tests that await MAX_RT run
// for 30 ms.
constexpr Picos kAttempt = kSettle + kPacket + kArd;  // one unanswered attempt

struct Attempt {
  AirPacket packet;
  // Counts from 1 for the first transmission of a payload; a retransmission adds one.
  int number;
  bool acked;
};

// A transceiver on the air with the station, and a bench-top view of its pins.
struct Rig {
  // The order of these members matters: air and chip are built on sched, and station on air, so
  // each must be declared after what it refers to.
  Scheduler sched;
  RecordingReporter rep;
  Air air{sched};
  Station station{air};
  Nrf24 chip{sched, rep};
  std::vector<Attempt> attempts;
  std::vector<std::pair<Picos, bool>> irq_edges;
  std::vector<State> states;

  Rig() {
    // The chip joins the air before any test drives it, and the hooks below log what happens with
    // the simulated time, so tests can compare whole histories.
    chip.connect_air(air, "board");
    air.on_packet = [this](const AirPacket& p, int n, bool acked) { attempts.push_back({p, n, acked}); };
    chip.on_irq = [this](bool level) { irq_edges.push_back({sched.now(), level}); };
    chip.on_state_change = [this](State s) { states.push_back(s); };
  }

  // One CSN-low window carries one command. A byte comes back for each byte sent, the first being
  // STATUS. The clock does not move, so SPI traffic takes no simulated time in these tests.
  Bytes window(const Bytes& mosi) {
    Bytes miso;
    chip.set_csn(false);
    for (auto b : mosi) miso.push_back(chip.exchange(b));
    chip.set_csn(true);
    return miso;
  }
  // The value comes with the second byte; the first one brings STATUS.
  std::uint8_t read(std::uint8_t reg) { return window({static_cast<std::uint8_t>(R | reg), NOP})[1]; }
  Bytes read_n(std::uint8_t reg, std::size_t n) {
    Bytes mosi(n + 1, NOP);
    mosi[0] = R | reg;
    Bytes miso = window(mosi);
    return {miso.begin() + 1, miso.end()};
  }
  void write(std::uint8_t reg, std::uint8_t value) { window({static_cast<std::uint8_t>(W | reg), value}); }
  void write_n(std::uint8_t reg, Bytes data) {
    data.insert(data.begin(), static_cast<std::uint8_t>(W | reg));
    window(data);
  }
  // The payload counts up from `first`, so its first byte tells frames apart at the station. Sizes
  // other than 32 are let through for the tests of bad lengths.
  void load(std::uint8_t first, std::size_t n = 32) {
    Bytes data{W_TX_PAYLOAD};
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(first + i));
    window(data);
  }
  std::uint8_t status() { return window({NOP})[0]; }

  // Events due at exactly t are run as well. Tests rely on this when they check a state at t - 1
  // and again at t.
  void run_until(Picos t) {
    while (sched.next_deadline() <= t) {
      sched.advance_to(sched.next_deadline());
      sched.run_due();
    }
    sched.advance_to(t);
  }
  void run_for(Picos d) { run_until(sched.now() + d); }
  // Runs event by event until the chip is in `s`, for 100 ms at most.
  bool run_to(State s) {
    const Picos limit = sched.now() + 100 * kMs;
    while (chip.state() != s && sched.next_deadline() <= limit) run_until(sched.next_deadline());
    // The loop also ends at the time limit, so the state has to be looked at once more.
    return chip.state() == s;
  }

  // The register image the board's start-up leaves (link on channel 60, 250 kbit/s,
  // -18 dBm, 1-byte CRC, address C2 x 5 on TX and pipe 0, ARD 500 us, ARC 10), powered
  // up and in standby-I at 2 ms.
  void board_setup() {
    // PWR_UP stays clear while the link is set up and is set by the last write, 0x0A.
    write(CONFIG, 0x08);
    write(SETUP_AW, 0x03);
    write(EN_RXADDR, 0x03);
    write(RX_PW_P0, 32);
    write(EN_AA, 0x3F);
    // The upper nibble gives the delay, (1 + 1) * 250 us = 500 us, and the lower one the 10
    // retransmissions.
    write(SETUP_RETR, 0x1A);
    write(RF_CH, 60);
    // Bit 5 selects 250 kbit/s, and zero in the power bits means -18 dBm.
    write(RF_SETUP, 0x20);
    // The ACK comes back on the transmit address, so pipe 0 has to listen there. With another
    // address in pipe 0, a transmission ends in MAX_RT.
    write_n(RX_ADDR_P0, Bytes(5, 0xC2));
    write_n(TX_ADDR, Bytes(5, 0xC2));
    write(CONFIG, 0x0A);
    // The crystal needs 1.5 ms from the power-up at time 0, so by 2 ms the chip is in standby1.
    run_until(2 * kMs);
  }
  // Loads one 32-byte payload and raises CE at 2 ms.
  void send_one(std::uint8_t first = 0x10) {
    board_setup();
    load(first);
    // CE is left high. After a successful exchange the chip therefore rests in standby2, and a
    // payload loaded later goes out at once.
    chip.set_ce(true);
  }
};

TEST(Nrf24, RegistersReadTheirResetValues) {
  const struct {
    std::uint8_t reg;
    Bytes value;
  } cases[] = {
      {0x00, {0x08}}, {0x01, {0x3F}}, {0x02, {0x03}}, {0x03, {0x03}}, {0x04, {0x03}}, {0x05, {0x02}},
      {0x06, {0x0E}}, {0x07, {0x0E}}, {0x08, {0x00}}, {0x09, {0x00}}, {0x0A, Bytes(5, 0xE7)},
      {0x0B, Bytes(5, 0xC2)}, {0x0C, {0xC3}}, {0x0D, {0xC4}}, {0x0E, {0xC5}}, {0x0F, {0xC6}},
      {0x10, Bytes(5, 0xE7)}, {0x11, {0}}, {0x12, {0}}, {0x13, {0}}, {0x14, {0}}, {0x15, {0}}, {0x16, {0}},
      {0x17, {0x11}}, {0x1C, {0x00}}, {0x1D, {0x00}},
  };
  // One chip serves all the rows, since reading a register changes nothing. FIFO_STATUS starts at
  // 0x11: both FIFOs are empty.
  Rig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE("register " + std::to_string(c.reg));
    EXPECT_EQ(rig.read_n(c.reg, c.value.size()), c.value);
  }
  EXPECT_EQ(rig.chip.state(), State::power_down);
  EXPECT_TRUE(rig.chip.irq_level());
  EXPECT_EQ(rig.chip.data_rate_bps(), 2'000'000u);
  EXPECT_EQ(rig.chip.tx_power_dbm(), 0);
  EXPECT_TRUE(rig.rep.errors.empty());
  EXPECT_TRUE(rig.rep.unmodelled_.empty());
}

TEST(Nrf24, StatusIsShiftedOutDuringEveryCommandByte) {
  Rig rig;
  // 0x0E means no flag set, with 111 in the pipe field for an empty RX FIFO. Writes and payload
  // commands return it just as reads do.
  for (std::uint8_t command : {0x00, 0x07, 0x25, 0xA0, 0xE1, 0xE2, 0xFF}) {
    SCOPED_TRACE(std::to_string(command));
    EXPECT_EQ(rig.window({command})[0], 0x0E);
  }
  rig.board_setup();
  rig.load(0);
  rig.load(1);
  rig.load(2);
  EXPECT_EQ(rig.status(), 0x0F) << "TX_FULL";
  // Flushing leaves a single payload for the run below.
  rig.window({FLUSH_TX});
  rig.load(0);
  rig.chip.set_ce(true);
  rig.run_for(5 * kMs);
  EXPECT_EQ(rig.status(), 0x2E) << "TX_DS, RX FIFO empty";
}

TEST(Nrf24, WithCsnHighTheChipIgnoresTheBusAndMisoFloats) {
  Rig rig;
  // This is a valid write command with its data byte, but outside a CSN window. The empty window
  // that follows must not pick it up, so RF_CH keeps its reset value.
  EXPECT_EQ(rig.chip.exchange(W | RF_CH), 0xFF);
  EXPECT_EQ(rig.chip.exchange(0x33), 0xFF);
  rig.chip.set_csn(false);
  rig.chip.set_csn(true);
  EXPECT_EQ(rig.read(RF_CH), 0x02);
  EXPECT_TRUE(rig.rep.errors.empty());
  EXPECT_TRUE(rig.rep.notices.empty());
}

TEST(Nrf24, AddressesGoLeastSignificantByteFirstWithTheAddressWidth) {
  Rig rig;
  rig.write_n(RX_ADDR_P0, {0x01, 0x02, 0x03, 0x04, 0x05});
  EXPECT_EQ(rig.read_n(RX_ADDR_P0, 5), (Bytes{0x01, 0x02, 0x03, 0x04, 0x05}));
  EXPECT_EQ(rig.chip.address(RX_ADDR_P0), (Bytes{0x01, 0x02, 0x03, 0x04, 0x05}));
  // Register 0x0C stores one byte. The model fills in the other four from pipe 1, which is still
  // at C2.
  EXPECT_EQ(rig.chip.address(0x0C), (Bytes{0xC3, 0xC2, 0xC2, 0xC2, 0xC2})) << "P2 borrows P1's upper bytes";

  rig.write(SETUP_AW, 0x01);  // 3 bytes
  // The width set just before decides how many bytes an address write takes and how many come
  // back.
  rig.write_n(TX_ADDR, {0x31, 0x45, 0x50});
  EXPECT_EQ(rig.read_n(TX_ADDR, 3), (Bytes{0x31, 0x45, 0x50}));
  EXPECT_EQ(rig.chip.address(TX_ADDR), (Bytes{0x31, 0x45, 0x50}));
  EXPECT_TRUE(rig.rep.notices.empty());

  rig.write_n(RX_ADDR_P0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
  // The first three bytes are kept, the two beyond the width dropped.
  EXPECT_EQ(rig.chip.address(RX_ADDR_P0), (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(rig.rep.notices.size(), 1u) << "five bytes for a 3-byte address";
}

TEST(Nrf24, MisuseOfRegistersIsReported) {
  const struct {
    const char* what;
    Bytes window;
    std::uint8_t reg;
    std::uint8_t value_after;
  } cases[] = {
      {"read-only OBSERVE_TX", {W | OBSERVE_TX, 0x55}, OBSERVE_TX, 0x00},
      {"read-only FIFO_STATUS", {W | FIFO_STATUS, 0x00}, FIFO_STATUS, 0x11},
      {"reserved CONFIG bit", {W | CONFIG, 0x88}, CONFIG, 0x08},
      {"no register 0x18", {W | 0x18, 0x01}, 0x18, 0x00},
      {"R_RX_PAYLOAD with nothing received", {0x61, NOP}, STATUS, 0x0E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh chip per case, so one error means one for this window, and the register can be
    // compared with its reset value.
    Rig rig;
    rig.window(c.window);
    EXPECT_EQ(rig.rep.errors.size(), 1u);
    // reg() reads the model directly, without SPI, and so answers for address 0x18 too.
    EXPECT_EQ(rig.chip.reg(c.reg), c.value_after);
  }
}

// The chip stores a reserved field combination as written (only its reserved bits must
// be 0): the write is taken, and the bench notes what it makes of it.
TEST(Nrf24, ReservedCombinationsAreStoredAndNoted) {
  const struct {
    const char* what;
    std::uint8_t reg, value;
    std::uint32_t rate_bps;
  } cases[] = {
      {"illegal address width", SETUP_AW, 0x00, 2'000'000},
      {"reserved data rate", RF_SETUP, 0x28, 250'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.write(c.reg, c.value);
    EXPECT_EQ(rig.chip.reg(c.reg), c.value);
    EXPECT_TRUE(rig.rep.errors.empty());
    ASSERT_EQ(rig.rep.notices.size(), 1u);
    EXPECT_EQ(rig.rep.ids.back(), "nrf24.reserved-value");
    // 0x28 sets both rate bits, the reserved combination. The model then runs at 250 kbit/s.
    if (c.reg == RF_SETUP) {
      EXPECT_EQ(rig.chip.data_rate_bps(), c.rate_bps);
    }
  }
}

TEST(Nrf24, CommandsOutsideTheModelAreReported) {
  const struct {
    std::uint8_t command;
    bool unmodelled;  // else: no such command
  } cases[] = {{0x50, true}, {0x60, true}, {0xA8, true}, {0xAD, true}, {0xB0, true},
               {0x40, false}, {0xAE, false}, {0xE4, false}, {0xF0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.command));
    Rig rig;
    // STATUS leaves the chip while the command byte is still coming in, so even an unknown command
    // returns it. 0xA8 to 0xAD load ACK payloads for pipes 0 to 5, which makes 0xAE the first code
    // past them.
    EXPECT_EQ(rig.window({c.command, 0x00})[0], 0x0E);
    EXPECT_EQ(rig.rep.unmodelled_.size(), c.unmodelled ? 1u : 0u);
    EXPECT_EQ(rig.rep.errors.size(), c.unmodelled ? 0u : 1u);
  }
}

TEST(Nrf24, PowerUpTakesTheCrystalStartUpTime) {
  Rig rig;
  rig.write(CONFIG, 0x0A);
  EXPECT_EQ(rig.chip.state(), State::startup);
  // One picosecond before the crystal runs.
  rig.run_until(1500 * kUs - 1);
  EXPECT_EQ(rig.chip.state(), State::startup);
  rig.run_until(1500 * kUs);
  EXPECT_EQ(rig.chip.state(), State::standby1);

  rig.write(CONFIG, 0x08);
  EXPECT_EQ(rig.chip.state(), State::power_down);
  rig.write(CONFIG, 0x0A);
  rig.run_for(1 * kMs);
  rig.write(CONFIG, 0x08);  // powered down again before the crystal runs
  // The start-up begun 1 ms earlier would have finished within this wait. It must have been called
  // off, or the chip would turn up in standby1 with PWR_UP clear.
  rig.run_for(5 * kMs);
  EXPECT_EQ(rig.chip.state(), State::power_down);
  EXPECT_EQ(rig.states, (std::vector<State>{State::startup, State::standby1, State::power_down, State::startup,
                                            State::power_down}));
  EXPECT_EQ(rig.read(CONFIG), 0x08) << "registers are kept through power-down";
}

TEST(Nrf24, ATransmissionWaitingForTheCrystalStartsWhenItRuns) {
  Rig rig;
  rig.board_setup();
  rig.write(CONFIG, 0x08);
  rig.write(CONFIG, 0x0A);  // powered up at 2 ms, as the tick does in experiments 5 to 8
  rig.load(0);
  // CE goes high while the crystal is still starting. The request is kept, and the packet begins
  // at 2 + 1.5 + 0.13 = 3.63 ms.
  rig.chip.set_ce(true);
  rig.run_for(10 * kMs);
  ASSERT_EQ(rig.attempts.size(), 1u);
  EXPECT_EQ(rig.attempts[0].packet.start, 2 * kMs + 1500 * kUs + kSettle);
}

TEST(Nrf24, OneExchangeWithTheStation) {
  Rig rig;
  rig.send_one(0x40);
  const Picos ce = rig.sched.now();
  EXPECT_EQ(rig.chip.state(), State::tx_settling);
  rig.run_for(20 * kMs);

  ASSERT_EQ(rig.attempts.size(), 1u);
  const AirPacket& p = rig.attempts[0].packet;
  EXPECT_EQ(p.start, ce + kSettle);
  EXPECT_EQ(p.end - p.start, 1284 * kUs) << "air time of 32 B, 5-B address, 1-B CRC at 250 kbit/s";
  EXPECT_EQ(p.channel, 60);
  EXPECT_EQ(p.data_rate_bps, 250'000u);
  EXPECT_EQ(p.crc_bytes, 1);
  EXPECT_EQ(p.address, Bytes(5, 0xC2));
  EXPECT_EQ(p.sender, "board");
  EXPECT_EQ(rig.attempts[0].number, 1);
  EXPECT_TRUE(rig.attempts[0].acked);

  ASSERT_EQ(rig.station.frames().size(), 1u);
  EXPECT_EQ(rig.station.frames()[0].payload[0], 0x40);
  EXPECT_EQ(rig.station.frames()[0].payload[31], 0x40 + 31);
  // The station dates a frame by the packet's last bit.
  EXPECT_EQ(rig.station.frames()[0].time, p.end);

  // TX_DS waits for the whole ACK: 130 + 1284 + 130 + 260 = 1804 us after CE.
  const Picos tx_ds = p.end + kSettle + kAck;
  // IRQ is active low. It falls once and stays low, since nothing clears the flag here.
  EXPECT_EQ(rig.irq_edges, (std::vector<std::pair<Picos, bool>>{{tx_ds, false}}));
  // TX_DS, 0x20, on top of the idle value 0x0E.
  EXPECT_EQ(rig.status(), 0x2E);
  EXPECT_EQ(rig.read(FIFO_STATUS), 0x11) << "the payload left the FIFO";
  EXPECT_EQ(rig.read(OBSERVE_TX), 0x00);
  // The last state is standby2 because CE is still high and the FIFO has run empty. Lowering CE
  // takes the chip to standby1.
  EXPECT_EQ(rig.states, (std::vector<State>{State::startup, State::standby1, State::tx_settling, State::tx,
                                            State::rx_settling, State::rx_ack, State::standby2}));
  rig.chip.set_ce(false);
  EXPECT_EQ(rig.chip.state(), State::standby1);
  EXPECT_TRUE(rig.rep.errors.empty());
}

TEST(Nrf24, WithoutAutoAcknowledgeTxDsComesAtTheEndOfThePacket) {
  Rig rig;
  // Without a station no ACK can come, so TX_DS must be due to the end of the packet alone.
  rig.station.settings.present = false;
  rig.board_setup();
  rig.write(EN_AA, 0x00);
  rig.load(0);
  rig.chip.set_ce(true);
  rig.run_for(20 * kMs);
  ASSERT_EQ(rig.attempts.size(), 1u);
  // The air reports the packet as unanswered, although the chip counts it as sent.
  EXPECT_FALSE(rig.attempts[0].acked);
  EXPECT_EQ(rig.irq_edges.at(0).first, rig.attempts[0].packet.end);
  EXPECT_EQ(rig.status(), 0x2E);
}

TEST(Nrf24, MaxRtAfterArcPlusOneUnansweredAttempts) {
  const struct {
    const char* why;
    std::function<void(Rig&)> change;
  } cases[] = {
      {"no station", [](Rig& r) { r.station.settings.present = false; }},
      {"station on channel 61", [](Rig& r) { r.station.settings.channel = 61; }},
      {"station on another address", [](Rig& r) { r.station.settings.address = {0xC2, 0xC2, 0xC2, 0xC2, 0xC3}; }},
      {"station with a 4-byte address", [](Rig& r) { r.station.settings.address = Bytes(4, 0xC2); }},
      {"station at 1 Mbit/s", [](Rig& r) { r.station.settings.data_rate_bps = 1'000'000; }},
      {"station with a 2-byte CRC", [](Rig& r) { r.station.settings.crc_bytes = 2; }},
      {"station taking 16-byte payloads", [](Rig& r) { r.station.settings.payload_width = 16; }},
      {"pipe 0 not on the TX address", [](Rig& r) { r.write_n(RX_ADDR_P0, Bytes(5, 0xE7)); }},
      {"pipe 0 closed", [](Rig& r) { r.write(EN_RXADDR, 0x02); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.board_setup();
    // The change follows the set-up, so it overrides one link setting and leaves the others
    // matching.
    c.change(rig);
    rig.load(0);
    const Picos ce = rig.sched.now();
    rig.chip.set_ce(true);
    // 11 * 1914 us = 21.054 ms after CE, less one picosecond. The wait after the last
    // retransmission must run out in full before MAX_RT.
    rig.run_until(ce + 11 * kAttempt - 1);
    EXPECT_EQ(rig.status() & 0x10, 0) << "MAX_RT not before the end of the 11th wait";
    rig.run_until(ce + 11 * kAttempt);
    EXPECT_EQ(rig.status(), 0x1E);
    ASSERT_EQ(rig.attempts.size(), 11u);
    for (int i = 0; i < 11; ++i) {
      EXPECT_EQ(rig.attempts[i].number, i + 1);
      EXPECT_FALSE(rig.attempts[i].acked);
      // Attempts are evenly spaced at 1914 us, and each begins its packet after 130 us of
      // settling.
      EXPECT_EQ(rig.attempts[i].packet.start, ce + i * kAttempt + kSettle);
      EXPECT_EQ(rig.attempts[i].packet.pid, rig.attempts[0].packet.pid) << "a retransmission keeps its PID";
    }
    EXPECT_EQ(rig.read(OBSERVE_TX), 0x1A) << "PLOS_CNT 1, ARC_CNT 10";
    EXPECT_EQ(rig.read(FIFO_STATUS), 0x01) << "the payload stays in the FIFO";
    // This goes by the first letter of the case's text: the two that start with "pipe" change the
    // chip, the rest the station. A new case has to keep to that, or the count below will be
    // wrong.
    const bool station_heard = c.why[0] == 'p';  // the chip-side cases: the station did take the frame
    // All 11 packets reach the station in those two cases, but they share PID and CRC, so it takes
    // one frame.
    EXPECT_EQ(rig.station.frames().size(), station_heard ? 1u : 0u);
    EXPECT_EQ(rig.irq_edges, (std::vector<std::pair<Picos, bool>>{{ce + 11 * kAttempt, false}}));
  }
}

TEST(Nrf24, AfterMaxRtNothingIsSentUntilTheFlagIsCleared) {
  Rig rig;
  rig.station.settings.present = false;
  rig.send_one(0x10);
  rig.run_for(30 * kMs);
  ASSERT_EQ(rig.attempts.size(), 11u);
  EXPECT_EQ(rig.chip.state(), State::standby2);
  // CE is high and the payload is waiting, so MAX_RT alone holds the chip back.
  rig.run_for(100 * kMs);
  EXPECT_EQ(rig.attempts.size(), 11u);

  rig.station.settings.present = true;
  // Writing a 1 clears the flag.
  rig.write(STATUS, 0x10);  // CE still high: a new round starts with the same payload
  EXPECT_TRUE(rig.irq_edges.back().second);
  EXPECT_EQ(rig.chip.state(), State::tx_settling);
  // PLOS_CNT keeps the lost packet; the retransmission count alone goes back to 0.
  EXPECT_EQ(rig.read(OBSERVE_TX), 0x10) << "ARC_CNT starts again";
  rig.run_for(5 * kMs);
  ASSERT_EQ(rig.attempts.size(), 12u);
  EXPECT_EQ(rig.attempts.back().number, 1);
  EXPECT_TRUE(rig.attempts.back().acked);
  // The payload stayed in the FIFO, so it is still the same packet and keeps its PID through the
  // new round.
  EXPECT_EQ(rig.attempts.back().packet.pid, rig.attempts[0].packet.pid);
  ASSERT_EQ(rig.station.frames().size(), 1u);
  EXPECT_EQ(rig.station.frames()[0].payload[0], 0x10);
}

TEST(Nrf24, AfterMaxRtTheOlderPayloadGoesFirst) {
  // The board's way: CE low after MAX_RT, flags cleared, the next payload loaded behind.
  Rig rig;
  rig.station.settings.present = false;
  rig.send_one(0x10);
  rig.run_for(30 * kMs);
  rig.chip.set_ce(false);
  // Clearing the flag does not start anything while CE is low, so the next payload can still be
  // queued behind the old one.
  rig.write(STATUS, 0x70);
  rig.station.settings.present = true;
  rig.load(0x20);
  rig.chip.set_ce(true);
  rig.run_for(3 * kMs);
  // The first exchange ended 1.804 ms after CE, and the second packet has been on the air since
  // 1.934 ms. Lowering CE does not break it off; it ends at 3.218 ms and reaches the station.
  rig.chip.set_ce(false);  // after the first TX_DS
  rig.run_for(10 * kMs);
  ASSERT_EQ(rig.station.frames().size(), 2u);
  EXPECT_EQ(rig.station.frames()[0].payload[0], 0x10);
  EXPECT_EQ(rig.station.frames()[1].payload[0], 0x20) << "the chip went on with the next payload while CE was high";
  // Different PIDs keep the station from taking the second payload for a retransmission.
  EXPECT_NE(rig.station.frames()[0].pid, rig.station.frames()[1].pid);
  EXPECT_EQ(rig.chip.state(), State::standby1);
}

TEST(Nrf24, ConsecutivePayloadsWhileCeStaysHigh) {
  Rig rig;
  rig.board_setup();
  rig.load(0x00);
  rig.load(0x20);
  rig.load(0x40);
  rig.chip.set_ce(true);
  rig.run_for(20 * kMs);
  ASSERT_EQ(rig.attempts.size(), 3u);
  // After the ACK the chip settles for TX again, so the gap between packets is 130 + 260 + 130 =
  // 520 us.
  for (int i = 1; i < 3; ++i)
    EXPECT_EQ(rig.attempts[i].packet.start, rig.attempts[i - 1].packet.end + kSettle + kAck + kSettle);
  ASSERT_EQ(rig.station.frames().size(), 3u);
  EXPECT_EQ(rig.station.frames()[2].payload[0], 0x40);
  EXPECT_EQ(rig.chip.state(), State::standby2);
}

// A microcontroller reset while the chip retransmits: the firmware's set-up writes come
// during the exchange. The first is reported as it comes, the rest counted once it ends.
TEST(Nrf24, ConfigurationWritesAreRefusedWhileTransmittingAndCountedOnce) {
  Rig rig;
  rig.send_one();
  // The states are listed in the order of an exchange, so run_to() goes forward through a single
  // one. Two writes in each of four states make the eight refusals counted below.
  for (State s : {State::tx_settling, State::tx, State::rx_settling, State::rx_ack}) {
    SCOPED_TRACE(to_string(s));
    ASSERT_TRUE(rig.run_to(s));
    rig.write(RF_CH, 0x10);
    // This would power the chip down in the middle of the exchange; the read below shows that it
    // did not get through.
    rig.write(CONFIG, 0x08);
    EXPECT_EQ(rig.read(RF_CH), 60);
    EXPECT_EQ(rig.read(CONFIG), 0x0A);
  }
  ASSERT_EQ(rig.rep.errors.size(), 1u);
  EXPECT_NE(rig.rep.errors[0].find("W_REGISTER RF_CH = 0x10 refused in tx_settling"), std::string::npos)
      << rig.rep.errors[0];
  EXPECT_TRUE(rig.rep.notices.empty()) << "counted when the exchange is over";
  // Enough for the ACK to arrive and the exchange to end, which is when the count is reported.
  rig.run_for(5 * kMs);
  EXPECT_EQ(rig.chip.state(), State::standby2);
  ASSERT_EQ(rig.rep.notices.size(), 1u);
  EXPECT_NE(rig.rep.notices[0].find("8 register writes refused in all"), std::string::npos) << rig.rep.notices[0];
  rig.write(RF_CH, 0x10);
  EXPECT_EQ(rig.read(RF_CH), 0x10) << "standby-II takes writes";
  EXPECT_EQ(rig.rep.errors.size(), 1u);

  // The next exchange reports its first refused write afresh; a single one needs no count.
  rig.load(0x20);
  // CE has stayed high since the first payload, so loading alone started this exchange.
  ASSERT_TRUE(rig.run_to(State::tx));
  rig.write(RF_CH, 0x11);
  rig.run_for(5 * kMs);
  EXPECT_EQ(rig.rep.errors.size(), 2u);
  // Still the one notice from the first exchange.
  EXPECT_EQ(rig.rep.notices.size(), 1u);
}

// After its packet the chip turns around to RX: Tstby2a of RX settling, then it listens.
TEST(Nrf24, RxSettlesForTstby2aAfterThePacket) {
  Rig rig;
  rig.station.settings.present = false;
  rig.send_one();
  std::vector<std::pair<State, Picos>> at;
  // This replaces the hook set by Rig, so rig.states gets nothing more. The chip is already in
  // tx_settling, and that state is missing from this log.
  rig.chip.on_state_change = [&](State s) { at.push_back({s, rig.sched.now()}); };
  rig.run_for(5 * kMs);
  ASSERT_FALSE(rig.attempts.empty());
  const Picos end = rig.attempts[0].packet.end;
  const auto settling = std::find(at.begin(), at.end(), std::pair{State::rx_settling, end});
  // Guards the two reads below: if the state was not found, `settling` is the end of the vector
  // and the difference is 0.
  ASSERT_GE(at.end() - settling, 3);
  EXPECT_EQ(*(settling + 1), (std::pair{State::rx_ack, end + kSettle}));
  EXPECT_EQ(*(settling + 2), (std::pair{State::tx_settling, end + 500 * kUs})) << "ARD counts from the packet's end";
}

TEST(Nrf24, InterruptFlagsClearOnlyWhereWrittenWithOne) {
  Rig rig;
  rig.send_one();
  rig.run_for(5 * kMs);
  ASSERT_EQ(rig.status(), 0x2E);
  rig.write(STATUS, 0x50);  // RX_DR and MAX_RT: neither is set
  EXPECT_EQ(rig.status(), 0x2E);
  // The pin stays low, since TX_DS is still pending.
  EXPECT_FALSE(rig.chip.irq_level());
  // 0x2E | 0x70 = 0x7E: ones in all three flags, plus read-only bits, which the chip lets pass
  // without an error.
  rig.write(STATUS, rig.read(STATUS) | 0x70);  // the board's clear: read, OR the three flags, write
  EXPECT_EQ(rig.status(), 0x0E);
  EXPECT_TRUE(rig.chip.irq_level());
  EXPECT_TRUE(rig.rep.errors.empty()) << "writing back the read-only STATUS bits is harmless";
}

TEST(Nrf24, IrqPinFollowsTheUnmaskedFlags) {
  const struct {
    const char* what;
    bool station;
    // A set bit masks its flag from the pin: 0x20 masks TX_DS and 0x10 masks MAX_RT. The rest,
    // 0x0A, is CRC on and power up.
    std::uint8_t config;
    bool falls;
  } cases[] = {
      {"TX_DS", true, 0x0A, true},
      {"MAX_RT", false, 0x0A, true},
      {"TX_DS masked", true, 0x2A, false},
      {"MAX_RT masked", false, 0x1A, false},
      {"MAX_RT with TX_DS masked", false, 0x2A, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.station.settings.present = c.station;
    rig.board_setup();
    rig.write(CONFIG, c.config);
    rig.load(0);
    rig.chip.set_ce(true);
    rig.run_for(30 * kMs);
    rig.chip.set_ce(false);
    // A mask keeps the flag off the pin, not out of STATUS, so firmware that polls still sees it.
    EXPECT_EQ(rig.status() & 0x30, c.station ? 0x20 : 0x10);
    EXPECT_EQ(rig.chip.irq_level(), !c.falls);
    rig.write(STATUS, 0x70);
    EXPECT_TRUE(rig.chip.irq_level());
    // Unmasked, the pin falls with the flag and rises when it is cleared. Masked, it does not move
    // at all.
    EXPECT_EQ(rig.irq_edges.size(), c.falls ? 2u : 0u);
  }
  // Unmasking a pending flag pulls the pin at once.
  Rig rig;
  rig.board_setup();
  rig.write(CONFIG, 0x2A);
  rig.load(0);
  rig.chip.set_ce(true);
  rig.run_for(5 * kMs);
  // TX_DS is set by now, but masked.
  EXPECT_TRUE(rig.chip.irq_level());
  rig.write(CONFIG, 0x0A);
  EXPECT_FALSE(rig.chip.irq_level());
}

TEST(Nrf24, TxFifoHoldsThreePayloads) {
  Rig rig;
  rig.board_setup();
  const struct {
    std::size_t loaded;
    std::uint8_t fifo_status;
    // The levels build on each other: each pass adds one payload to those already loaded.
    // FIFO_STATUS has 0x10 for an empty TX FIFO, 0x20 for a full one and 0x01 for the empty RX
    // FIFO. Bit 0 of STATUS repeats the full mark.
    std::uint8_t status;
  } levels[] = {{0, 0x11, 0x0E}, {1, 0x01, 0x0E}, {2, 0x01, 0x0E}, {3, 0x21, 0x0F}};
  for (const auto& l : levels) {
    SCOPED_TRACE(l.loaded);
    if (l.loaded) rig.load(static_cast<std::uint8_t>(l.loaded << 4));
    EXPECT_EQ(rig.read(FIFO_STATUS), l.fifo_status);
    EXPECT_EQ(rig.status(), l.status);
  }
  rig.load(0xF0);
  EXPECT_EQ(rig.rep.errors.size(), 1u) << "a fourth payload is lost";

  rig.chip.set_ce(true);
  rig.run_for(2 * kMs);
  rig.chip.set_ce(false);
  // Now 3 ms after CE. The first exchange ended at 1.804 ms, while the second packet is on the air
  // until 3.218 ms. Its payload still counts as in the FIFO, and the station has one frame.
  rig.run_for(1 * kMs);
  EXPECT_EQ(rig.read(FIFO_STATUS), 0x01) << "one sent, two left";
  EXPECT_EQ(rig.status() & 0x01, 0);
  rig.window({FLUSH_TX});
  EXPECT_EQ(rig.read(FIFO_STATUS), 0x11);
  ASSERT_EQ(rig.station.frames().size(), 1u);
  EXPECT_EQ(rig.station.frames()[0].payload[0], 0x10) << "first in, first out";

  // A second rig, so that the length errors are counted apart from the lost fourth payload.
  Rig sizes;
  sizes.board_setup();
  sizes.window({W_TX_PAYLOAD});
  EXPECT_EQ(sizes.rep.errors.size(), 1u) << "an empty payload";
  sizes.load(0, 33);
  EXPECT_EQ(sizes.rep.errors.size(), 2u) << "33 bytes";
  EXPECT_EQ(sizes.read(FIFO_STATUS), 0x01) << "32 of them kept";
}

TEST(Nrf24, ReuseSendsTheLastPayloadAgainUntilANewOneIsLoaded) {
  Rig rig;
  rig.board_setup();
  // One pulse sends at most one packet: 20 us is above the 10 us minimum, and CE is low again
  // before the exchange ends. The 5 ms wait lets the exchange finish, and clearing the flags
  // readies the chip for the next pulse.
  auto pulse = [&rig] {
    rig.chip.set_ce(true);
    rig.run_for(20 * kUs);
    rig.chip.set_ce(false);
    rig.run_for(5 * kMs);
    rig.write(STATUS, 0x70);
  };
  // Reuse needs a payload that has been sent, and this chip has sent none.
  rig.window({0xE3});
  EXPECT_EQ(rig.rep.errors.size(), 1u) << "nothing sent yet";
  rig.load(0x10);
  pulse();
  rig.window({0xE3});
  EXPECT_EQ(rig.read(FIFO_STATUS) & 0x40, 0x40) << "TX_REUSE";
  pulse();
  pulse();
  rig.load(0x20);
  EXPECT_EQ(rig.read(FIFO_STATUS) & 0x40, 0) << "a new payload ends the reuse";
  pulse();
  pulse();  // nothing left to send
  // One packet from the first load, two from the reuse and one from the second load. The last
  // pulse finds the FIFO empty and sends nothing.
  ASSERT_EQ(rig.attempts.size(), 4u);
  EXPECT_EQ(rig.attempts[2].packet.payload[0], 0x10);
  EXPECT_EQ(rig.attempts[3].packet.payload[0], 0x20);
  ASSERT_EQ(rig.station.frames().size(), 4u) << "each reuse is a new packet for the receiver";
  EXPECT_NE(rig.station.frames()[1].pid, rig.station.frames()[2].pid);

  rig.window({0xE3});
  rig.chip.set_ce(true);
  rig.run_for(200 * kUs);
  // 200 us after CE the settling is over and the packet is on the air.
  rig.window({0xE3});
  EXPECT_EQ(rig.rep.errors.size(), 2u) << "not during a transmission";
}

TEST(Nrf24, ObserveTxCounters) {
  Rig rig;
  rig.station.settings.present = false;
  rig.board_setup();
  rig.write(SETUP_RETR, 0x10);  // ARD 500 us, no retransmission: one attempt per packet
  rig.chip.set_ce(true);
  for (int lost = 1; lost <= 17; ++lost) {
    rig.load(0);
    // A lost packet takes 1.914 ms without retransmissions, so MAX_RT is set within this wait.
    rig.run_for(3 * kMs);
    // The flush has to come before the flag is cleared. The failed payload is still in the FIFO
    // and CE is high, so clearing MAX_RT first would start another round with it.
    rig.window({FLUSH_TX});
    rig.write(STATUS, 0x70);
    EXPECT_EQ(rig.read(OBSERVE_TX) >> 4, std::min(lost, 15)) << "PLOS_CNT stops at 15";
  }
  // The channel does not change; the write itself resets the counter.
  rig.write(RF_CH, 60);
  EXPECT_EQ(rig.read(OBSERVE_TX), 0x00) << "writing RF_CH resets PLOS_CNT, even with the same channel";

  rig.write(SETUP_RETR, 0x13);
  rig.load(0);
  rig.run_for(10 * kMs);
  // One packet lost in the upper nibble, three retransmissions in the lower. Four attempts of
  // 1.914 ms fit in the 10 ms.
  EXPECT_EQ(rig.read(OBSERVE_TX), 0x13);
  rig.window({FLUSH_TX});
  rig.write(STATUS, 0x70);
  rig.station.settings.present = true;
  rig.load(0x20);
  rig.run_for(5 * kMs);
  // PLOS_CNT keeps its 1 even after a packet that was acknowledged.
  EXPECT_EQ(rig.read(OBSERVE_TX), 0x10) << "ARC_CNT starts again with each new packet";
}

TEST(Nrf24, CeMustStayHighTenMicrosecondsToStartATransmission) {
  Rig rig;
  rig.board_setup();
  rig.load(0);
  rig.chip.set_ce(true);
  // One microsecond short of the minimum. The error comes when CE falls, and the settling already
  // begun is dropped.
  rig.run_for(9 * kUs);
  rig.chip.set_ce(false);
  EXPECT_EQ(rig.rep.errors.size(), 1u);
  EXPECT_EQ(rig.chip.state(), State::standby1);
  rig.run_for(10 * kMs);
  EXPECT_TRUE(rig.attempts.empty());

  // A 10 us pulse sends the packet, retransmissions included, and the chip then rests.
  rig.station.settings.present = false;
  // The payload from the failed pulse is still in the FIFO, so this pulse sends it without a new
  // load.
  rig.chip.set_ce(true);
  rig.run_for(10 * kUs);
  rig.chip.set_ce(false);
  rig.run_for(30 * kMs);
  EXPECT_EQ(rig.attempts.size(), 11u);
  EXPECT_EQ(rig.status(), 0x1E);
  // With CE low the chip goes to standby1 after the last attempt, not to standby2.
  EXPECT_EQ(rig.chip.state(), State::standby1);
  EXPECT_EQ(rig.rep.errors.size(), 1u);
}

TEST(Nrf24, ARetransmitDelayTooShortForTheAckGivesMaxRt) {
  Rig rig;
  rig.board_setup();
  // The upper nibble 0 gives 250 us and the lower one 3 retransmissions. An ACK would be complete
  // 390 us after the packet, so each attempt is given up before its answer has arrived.
  rig.write(SETUP_RETR, 0x03);  // ARD 250 us: the ACK needs 130 + 260 us at 250 kbit/s
  rig.load(0);
  rig.chip.set_ce(true);
  rig.run_for(10 * kMs);
  EXPECT_EQ(rig.status(), 0x1E);
  EXPECT_EQ(rig.attempts.size(), 4u);
  EXPECT_EQ(rig.station.frames().size(), 1u) << "retransmissions are recognised";
  EXPECT_EQ(rig.station.duplicates(), 3);
  // The station answers duplicates as well as the first packet, though it stores the frame once.
  EXPECT_EQ(rig.station.acks_sent(), 4);
  // One notice for the whole run, not one for each of the four attempts.
  EXPECT_EQ(rig.rep.notices.size(), 1u);
}

TEST(Nrf24, PrimaryReceiverModeIsReportedAsUnmodelled) {
  Rig rig;
  rig.board_setup();
  // 0x0B adds PRIM_RX to the powered-up setting. Raising CE then does not move the chip out of
  // standby1.
  rig.write(CONFIG, 0x0B);
  rig.chip.set_ce(true);
  EXPECT_EQ(rig.rep.unmodelled_.size(), 1u);
  EXPECT_EQ(rig.chip.state(), State::standby1);
}

TEST(Nrf24, ReportedSettings) {
  const struct {
    // Bit 5 means 250 kbit/s and bit 3 means 2 Mbit/s; with neither set the rate is 1 Mbit/s. Bits
    // 1 and 2 give the power in steps of 6 dB from -18 to 0 dBm, so 0x22 reads as 250 kbit/s at
    // -12 dBm.
    std::uint8_t rf_setup;
    std::uint32_t bps;
    int dbm;
  } cases[] = {{0x20, 250'000, -18}, {0x22, 250'000, -12}, {0x04, 1'000'000, -6}, {0x0E, 2'000'000, 0}};
  Rig rig;
  for (const auto& c : cases) {
    rig.write(RF_SETUP, c.rf_setup);
    EXPECT_EQ(rig.chip.data_rate_bps(), c.bps);
    EXPECT_EQ(rig.chip.tx_power_dbm(), c.dbm);
  }
}

// Runs `frames` transmissions the board's way on a lossy air and returns what happened.
std::vector<std::string> lossy_run(std::uint64_t seed, Rig& rig, int frames) {
  rig.air.set_loss(0.3);
  // The seed is set before anything is sent, so the loss draws start from the same point in each
  // run.
  rig.air.set_seed(seed);
  rig.board_setup();
  std::vector<std::string> outcome;
  for (int f = 0; f < frames; ++f) {
    // The frame's number is its first payload byte, which the caller uses to match frames. It fits
    // one byte, so up to 256 frames stay distinct.
    rig.load(static_cast<std::uint8_t>(f));
    rig.chip.set_ce(true);
    // Longer than the 21.054 ms that 11 unanswered attempts take, so the outcome is settled
    // whether the frame got through or not.
    rig.run_for(30 * kMs);
    rig.chip.set_ce(false);
    outcome.push_back(std::to_string(rig.status()));
    // After MAX_RT the payload would stay in the FIFO and go out ahead of the next one, shifting
    // all later outcomes.
    rig.window({FLUSH_TX});
    rig.write(STATUS, 0x70);
  }
  // The attempts follow the status values in the same list. "3+" stands for a third attempt that
  // was acknowledged.
  for (const auto& a : rig.attempts) outcome.push_back(std::to_string(a.number) + (a.acked ? "+" : "-"));
  return outcome;
}

TEST(Nrf24, LossWithASeedGivesTheSameRunTwice) {
  Rig a, b, c;
  const auto first = lossy_run(7, a, 40);
  EXPECT_EQ(first, lossy_run(7, b, 40));
  // A different seed has to change the outcome, or the equality above would prove little.
  EXPECT_NE(first, lossy_run(8, c, 40));

  // The station took each delivered frame once, though some ACKs were lost.
  std::set<std::uint8_t> acked, taken;
  for (const auto& at : a.attempts)
    if (at.acked) acked.insert(at.packet.payload[0]);
  for (const auto& f : a.station.frames()) EXPECT_TRUE(taken.insert(f.payload[0]).second) << "taken twice";
  // A subset, not equality: a frame may reach the station while all its ACKs are lost, and then it
  // is taken without the chip knowing. std::includes needs sorted ranges, which the sets give.
  EXPECT_TRUE(std::includes(taken.begin(), taken.end(), acked.begin(), acked.end()));
  // A duplicate arises when the ACK is lost and the chip repeats a frame the station already has.
  EXPECT_GT(a.station.duplicates(), 0);
  // 40 frames with more than 40 attempts: some were retransmitted.
  EXPECT_GT(a.attempts.size(), 40u);
  EXPECT_TRUE(a.rep.errors.empty());
}

TEST(Nrf24, PowerOnResetForgetsEverything) {
  Rig rig;
  rig.send_one();
  // Still within the 130 us of settling, so no packet has begun.
  rig.run_for(100 * kUs);
  rig.chip.power_on_reset();
  // Events scheduled before the reset would come due in this time. None may act on the chip any
  // more, or a packet would go out.
  rig.run_for(10 * kMs);
  EXPECT_TRUE(rig.attempts.empty());
  EXPECT_EQ(rig.chip.state(), State::power_down);
  EXPECT_EQ(rig.read(RF_CH), 0x02);
  // Both FIFOs are empty: the payload went with the reset, unlike a power-down through CONFIG,
  // which keeps the registers.
  EXPECT_EQ(rig.read(FIFO_STATUS), 0x11);
}

}  // namespace
}  // namespace bench
