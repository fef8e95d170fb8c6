// The transceiver driver and set-up routines on the bench, one routine at a time: the
// test image expe_txrx_all keeps every routine, and the bench calls it by name as a
// debugger would while the board runs (the tick keeps going, so Delay_ms works). The
// board starts warm in experiment 3, so the chip is set up and powered in standby when
// the calls begin, and they all end well before the first frame at 2 s.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board/terminal.h"
#include "cpu/cpu.h"
#include "radio/nrf24.h"
#include "radio/station.h"
#include "support/bench_session.h"

namespace {

using namespace bench;
using bench::test::Session;

using Windows = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Free SRAM1 well below the stack, for buffers handed to the routines.
constexpr std::uint32_t kScratch = 0x2001'0000;

using bench::test::hex_window;

// A board after its start-up, ready for calls.
class Driver : public ::testing::Test {
 protected:
  explicit Driver(BoardConfig config = {}) : s_(bench::test::test_image("expe_txrx_all"), config) {}
  void SetUp() override { s_.warm(3, 20).run(100 * kMs); }

  std::uint32_t call(const std::string& routine, const std::vector<std::uint32_t>& args = {}) {
    return s_.machine().call(routine, args);
  }
  // The chip-select windows (MOSI bytes) that one call makes.
  Windows windows_of(const std::string& routine, const std::vector<std::uint32_t>& args = {},
                     std::uint32_t* result = nullptr) {
    // By position in the trace: the last window of an earlier call may carry the very
    // time at which this one starts.
    const std::size_t mark = s_.machine().log().events().size();
    const std::uint32_t r = call(routine, args);
    if (result) *result = r;
    Windows out;
    const auto& events = s_.machine().log().events();
    for (std::size_t i = mark; i < events.size(); ++i)
      if (events[i].kind() == EventKind::spi)  // a run of identical windows is one event with its count
        out.insert(out.end(), events[i].repeat, hex_window(events[i].spi().mosi));
    return out;
  }
  void put(const Bytes& bytes, std::uint32_t addr = kScratch) {
    s_.machine().cpu().write_mem(addr, bytes.data(), bytes.size());
  }
  Nrf24& chip() { return *s_.machine().transceiver(); }
  // Console characters that a few calls sent, once the last one has left the line.
  std::string printed_since(std::size_t mark) {
    s_.run(2 * kMs);
    const auto& b = s_.machine().terminal().bytes();
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(mark), b.end());
  }
  std::size_t console_mark() { return s_.machine().terminal().bytes().size(); }

  Session s_;
};

// ---- Raw register access ----

TEST_F(Driver, ReadRegTakesOnlyTheLowFiveBits) {
  std::uint32_t value = 0;
  EXPECT_EQ(windows_of("nRF24_ReadReg", {0x27}, &value), Windows{"07 FF"});
  EXPECT_EQ(value, chip().reg(0x07));
  EXPECT_EQ(windows_of("nRF24_ReadReg", {0x25}, &value), Windows{"05 FF"});
  EXPECT_EQ(value, 0x3Cu);
}

struct WriteCase {
  const char* name;
  std::uint32_t reg, value;
  const char* window;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteReg : public Driver, public ::testing::WithParamInterface<WriteCase> {};

// Registers get the write command; commands go out as they are, with their data byte
// unless they take none (flushes, reuse, NOP).
TEST_P(WriteReg, OneWindow) {
  EXPECT_EQ(windows_of("nRF24_WriteReg", {GetParam().reg, GetParam().value}), Windows{GetParam().window});
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteReg,
                         ::testing::Values(WriteCase{"Status", 0x07, 0x70, "27 70"},
                                           WriteCase{"RfChannel", 0x05, 0x41, "25 41"},
                                           WriteCase{"FlushTx", 0xE1, 0x55, "E1"}, WriteCase{"FlushRx", 0xE2, 0x55, "E2"},
                                           WriteCase{"ReuseTxPl", 0xE3, 0x55, "E3"}, WriteCase{"Nop", 0xFF, 0x55, "FF"},
                                           WriteCase{"TxPayload", 0xA0, 0x55, "A0 55"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WindowsCase {
  const char* name;
  const char* routine;
  std::vector<std::uint32_t> args;
  Windows windows;
};

void PrintTo(const WindowsCase& c, std::ostream* os) { *os << c.name; }

class Windowed : public Driver, public ::testing::WithParamInterface<WindowsCase> {};

// Windows whose shape a caller's argument decides: a count of 0 sends the command byte
// alone; the payload width keeps six bits and the CRC scheme its two CONFIG bits, the
// rest of the register staying as it was (CONFIG 0x0A, EN_RXADDR 0x03, EN_AA 0x3F here).
TEST_P(Windowed, Windows) {
  put({0x11, 0x22});
  EXPECT_EQ(windows_of(GetParam().routine, GetParam().args), GetParam().windows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Windowed,
    ::testing::Values(WindowsCase{"WriteMBRegCount0", "nRF24_WriteMBReg", {0xA0, kScratch, 0}, {"A0"}},
                      WindowsCase{"ReadMBRegCount0", "nRF24_ReadMBReg", {0x10, kScratch, 0}, {"10"}},
                      WindowsCase{"RxPipeWidthSixBits", "nRF24_SetRXPipe", {2, 1, 0xFF}, {"02 FF", "22 07", "33 3F", "01 FF", "21 3F"}},
                      WindowsCase{"RxPipeWidth64", "nRF24_SetRXPipe", {3, 1, 0x40}, {"02 FF", "22 0B", "34 00", "01 FF", "21 3F"}},
                      WindowsCase{"CrcSchemeAllBits", "nRF24_SetCRCScheme", {0xFF}, {"00 FF", "20 0E"}},
                      WindowsCase{"CrcSchemeNoCrcBits", "nRF24_SetCRCScheme", {0xF3}, {"00 FF", "20 02"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Driver, FlushTxIsOneByte) {
  EXPECT_EQ(windows_of("nRF24_FlushTX"), Windows{"E1"});
  EXPECT_EQ(windows_of("nRF24_FlushRX"), Windows{"E2"});
}

// ---- Setters ----

struct AddrCase {
  const char* name;
  std::uint32_t width;  // bytes, set first
  std::uint32_t pipe;
  Windows windows;
};

void PrintTo(const AddrCase& c, std::ostream* os) { *os << c.name; }

class SetAddr : public Driver, public ::testing::WithParamInterface<AddrCase> {};

// The buffer holds the address most significant byte first and goes out backwards, as
// wide as SETUP_AW says; pipes 2 to 5 take one byte; other pipe numbers send nothing.
TEST_P(SetAddr, Windows) {
  const AddrCase& c = GetParam();
  put({0x01, 0x02, 0x03, 0x04, 0x05});
  call("nRF24_SetAddrWidth", {c.width});
  EXPECT_EQ(windows_of("nRF24_SetAddr", {c.pipe, kScratch}), c.windows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetAddr,
    ::testing::Values(AddrCase{"Pipe0Width5", 5, 0, {"03 FF", "2A 05 04 03 02 01"}},
                      AddrCase{"Pipe0Width3", 3, 0, {"03 FF", "2A 03 02 01"}},
                      AddrCase{"Pipe1Width4", 4, 1, {"03 FF", "2B 04 03 02 01"}},
                      AddrCase{"TxWidth5", 5, 6, {"03 FF", "30 05 04 03 02 01"}},
                      AddrCase{"Pipe3", 5, 3, {"2D 01"}},
                      AddrCase{"Pipe7", 5, 7, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Driver, SetAddrLeavesTheAddressLeastSignificantByteFirst) {
  put({0x01, 0x02, 0x03, 0x04, 0x05});
  call("nRF24_SetAddr", {0, kScratch});
  EXPECT_EQ(chip().address(0x0A), (Bytes{0x05, 0x04, 0x03, 0x02, 0x01}));
  call("nRF24_SetAddr", {3, kScratch});
  EXPECT_EQ(chip().reg(0x0D), 0x01);
}

// Only nRF24_PWR_UP (2) powers the chip up; every other value powers it down.
TEST_F(Driver, SetPowerModeUpOnlyForPwrUp) {
  for (std::uint32_t mode : {0u, 1u, 3u, 0xFFu, 2u}) {
    call("nRF24_SetPowerMode", {2});
    call("nRF24_SetPowerMode", {mode});
    EXPECT_EQ(chip().reg(0x00), mode == 2 ? 0x0A : 0x08) << "mode " << mode;
  }
  EXPECT_EQ(windows_of("nRF24_SetPowerMode", {1}), (Windows{"00 FF", "20 08"}));
  EXPECT_EQ(chip().state(), Nrf24::State::power_down);
}

// Only bit 0 of the mode counts; the rest of CONFIG stays.
TEST_F(Driver, SetOperationalModeTakesBit0) {
  for (std::uint32_t mode : {1u, 2u, 3u, 0u}) {
    call("nRF24_SetOperationalMode", {mode});
    EXPECT_EQ(chip().reg(0x00), 0x0A | (mode & 1)) << "mode " << mode;
  }
}

struct ByteWriteCase {
  const char* name;
  const char* routine;
  std::vector<std::uint32_t> args;
  const char* window;
};

void PrintTo(const ByteWriteCase& c, std::ostream* os) { *os << c.routine << " " << c.window; }

class WriteOnlySetter : public Driver, public ::testing::WithParamInterface<ByteWriteCase> {};

// Setters that own their whole register write it without reading it first.
TEST_P(WriteOnlySetter, OneWindow) {
  EXPECT_EQ(windows_of(GetParam().routine, GetParam().args), Windows{GetParam().window});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteOnlySetter,
    ::testing::Values(ByteWriteCase{"AutoRetr500us10", "nRF24_SetAutoRetr", {1, 10}, "24 1A"},
                      ByteWriteCase{"AutoRetrCountCut", "nRF24_SetAutoRetr", {1, 0x1F}, "24 1F"},  // count cut to 4 bits
                      ByteWriteCase{"AutoRetrDelayShifted", "nRF24_SetAutoRetr", {0x1F, 0}, "24 F0"},  // delay kept to 8 bits
                      ByteWriteCase{"AutoRetrMax", "nRF24_SetAutoRetr", {15, 15}, "24 FF"},
                      ByteWriteCase{"AddrWidth5", "nRF24_SetAddrWidth", {5}, "23 03"},
                      ByteWriteCase{"AddrWidth4", "nRF24_SetAddrWidth", {4}, "23 02"},
                      ByteWriteCase{"AddrWidth3", "nRF24_SetAddrWidth", {3}, "23 01"},
                      ByteWriteCase{"RfChannel60", "nRF24_SetRFChannel", {60}, "25 3C"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Driver, RfSetupAfterInitRateAndPower) {
  call("nRF24_Init");
  EXPECT_EQ(chip().reg(0x06), 0x0E);
  EXPECT_EQ(windows_of("nRF24_SetDataRate", {0x20}), (Windows{"06 FF", "26 26"}));
  EXPECT_EQ(windows_of("nRF24_SetTXPower", {0}), (Windows{"06 FF", "26 20"}));
  EXPECT_EQ(chip().reg(0x06), 0x20);
}

// ---- Presence check ----

TEST_F(Driver, CheckPassesWithFiveByteAddresses) {
  EXPECT_EQ(windows_of("nRF24_Check"), (Windows{"30 6E 52 46 32 34", "10 FF FF FF FF FF"}));
  EXPECT_EQ(call("nRF24_Check"), 1u);
}

// With 4-byte addresses the chip keeps four bytes of the pattern: the fifth read back
// differs, and one difference is enough.
TEST_F(Driver, CheckFailsWhenOneByteDiffers) {
  call("nRF24_SetAddrWidth", {4});
  EXPECT_EQ(call("nRF24_Check"), 0u);
}

class NoChip : public Driver, public ::testing::WithParamInterface<bool> {
 protected:
  static BoardConfig board() {
    BoardConfig c;
    c.transceiver_fitted = false;
    c.miso_idle_high = GetParam();
    return c;
  }
  NoChip() : Driver(board()) {}
};

// Nothing on the bus: all five bytes read back 0xFF (MISO high) or 0x00 (MISO low).
TEST_P(NoChip, CheckFails) { EXPECT_EQ(call("nRF24_Check"), 0u); }

INSTANTIATE_TEST_SUITE_P(MisoLevels, NoChip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MisoHigh" : "MisoLow"; });

// ---- Transceiver set-up routines ----

TEST_F(Driver, ConfigCrcSchemes) {
  struct Case {
    std::uint32_t on, size;
    std::uint8_t bits;
  };
  for (const Case& c : {Case{0, 1, 0x00}, Case{2, 0, 0x00}, Case{1, 0, 0x08}, Case{1, 1, 0x0C}, Case{1, 7, 0x0C}}) {
    call("Config_CRC", {c.on, c.size});
    EXPECT_EQ(chip().reg(0x00) & 0x0C, c.bits) << "Config_CRC(" << c.on << ", " << c.size << ")";
    EXPECT_EQ(chip().reg(0x00) & 0x03, 0x02) << "power and mode bits must stay";
  }
}

struct PtxCase {
  const char* name;
  std::vector<std::uint32_t> args;  // Address_width, Addr_Default, num_data_pipe, autoAck_on
  Windows windows;
};

void PrintTo(const PtxCase& c, std::ostream* os) { *os << c.name; }

class ConfigPtx : public Driver, public ::testing::WithParamInterface<PtxCase> {};

// Width, pipe 0 opened for 32-byte payloads (auto-ack as asked), then the address on
// pipe 0 (with auto-ack only) and on TX_ADDR.
TEST_P(ConfigPtx, Windows) { EXPECT_EQ(windows_of("Config_PTX_adress", GetParam().args), GetParam().windows); }

const Windows kOpenPipe0 = {"02 FF", "22 03", "31 20", "01 FF", "21 3F"};

Windows ptx(const char* width, const Windows& pipe0, const Windows& addresses) {
  Windows w{width};
  w.insert(w.end(), pipe0.begin(), pipe0.end());
  w.insert(w.end(), addresses.begin(), addresses.end());
  return w;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigPtx,
    ::testing::Values(
        // "PIPE1" goes out backwards: '1' 'E' 'P' 'I' 'P'.
        PtxCase{"Custom", {5, 1, 1, 1}, ptx("23 03", kOpenPipe0, {"03 FF", "2A 31 45 50 49 50", "03 FF", "30 31 45 50 49 50"})},
        PtxCase{"Default", {5, 0, 1, 1}, ptx("23 03", kOpenPipe0, {"03 FF", "2A C2 C2 C2 C2 C2", "03 FF", "30 C2 C2 C2 C2 C2"})},
        PtxCase{"DefaultPipe0", {5, 0, 0, 1}, ptx("23 03", kOpenPipe0, {"03 FF", "2A E7 E7 E7 E7 E7", "03 FF", "30 E7 E7 E7 E7 E7"})},
        PtxCase{"DefaultPipe5", {5, 0, 5, 1}, ptx("23 03", kOpenPipe0, {"03 FF", "2A C6 C2 C2 C2 C2", "03 FF", "30 C6 C2 C2 C2 C2"})},
        // Three bytes: the first three of the buffer, so C2 C2 C2 and "PIP".
        PtxCase{"DefaultWidth3", {3, 0, 2, 1}, ptx("23 01", kOpenPipe0, {"03 FF", "2A C2 C2 C2", "03 FF", "30 C2 C2 C2"})},
        PtxCase{"CustomWidth3", {3, 1, 4, 1}, ptx("23 01", kOpenPipe0, {"03 FF", "2A 50 49 50", "03 FF", "30 50 49 50"})},
        PtxCase{"Width0", {0, 0, 1, 1}, ptx("23 03", kOpenPipe0, {"03 FF", "2A C2 C2 C2 C2 C2", "03 FF", "30 C2 C2 C2 C2 C2"})},
        PtxCase{"Width2", {2, 0, 1, 1}, ptx("23 03", kOpenPipe0, {"03 FF", "2A C2 C2 C2 C2 C2", "03 FF", "30 C2 C2 C2 C2 C2"})},
        PtxCase{"Width6", {6, 0, 1, 1}, ptx("23 03", kOpenPipe0, {"03 FF", "2A C2 C2 C2 C2 C2", "03 FF", "30 C2 C2 C2 C2 C2"})},
        PtxCase{"Width255", {255, 0, 1, 1}, ptx("23 03", kOpenPipe0, {"03 FF", "2A C2 C2 C2 C2 C2", "03 FF", "30 C2 C2 C2 C2 C2"})},
        // Auto-ack off: pipe 0 still opened but its auto-ack bit cleared, TX_ADDR only.
        PtxCase{"AutoAckOff", {5, 0, 1, 0}, ptx("23 03", {"02 FF", "22 03", "31 20", "01 FF", "21 3E"}, {"03 FF", "30 C2 C2 C2 C2 C2"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Driver, AutoAckOffThenEsbTurnsItBackOn) {
  call("Config_PTX_adress", {5, 0, 1, 0});
  EXPECT_EQ(chip().reg(0x01), 0x3E);
  EXPECT_EQ(chip().reg(0x02) & 0x01, 0x01);
  call("Config_ESB_Protocol", {1, 10});
  EXPECT_EQ(chip().reg(0x01), 0x3F);
  EXPECT_EQ(chip().reg(0x04), 0x1A);
}

// ---- One transmission ----

Bytes payload(std::uint8_t counter) {
  Bytes p(32, 0x00);
  p[0] = 0x5A;
  p[21] = counter;
  return p;
}

// The outcome and the status printed: acknowledged, or nobody answering. A payload that
// was not delivered is dropped after its outcome (flags cleared, then FLUSH_TX), so the
// next transmission sends its own payload only, and its outcome is its own.
TEST_F(Driver, TransmitPacketOutcomes) {
  put(payload(1));
  std::size_t mark = console_mark();
  std::uint32_t result = 0;
  Windows w = windows_of("nRF24_TransmitPacket", {kScratch, 32}, &result);
  EXPECT_EQ(result, 1u);  // nRF24_TX_SUCCESS
  EXPECT_EQ(printed_since(mark), "[2E] ");
  EXPECT_EQ(s_.machine().station()->frames().back().payload, payload(1));
  EXPECT_FALSE(s_.machine().pin('A', 8));
  ASSERT_GE(w.size(), 4u);
  EXPECT_EQ(w.front().substr(0, 2), "A0") << "the payload goes out at once, behind no other command";
  EXPECT_EQ(w.back(), "27 7E") << "a delivered payload leaves the FIFO by itself";

  s_.machine().station()->settings.present = false;
  put(payload(2));
  mark = console_mark();
  w = windows_of("nRF24_TransmitPacket", {kScratch, 32}, &result);
  EXPECT_EQ(result, 3u);  // nRF24_TX_MAXRT
  EXPECT_EQ(printed_since(mark), "[1E] ");
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ((Windows{w[w.size() - 2], w.back()}), (Windows{"27 7E", "E1"}));
  EXPECT_EQ(chip().reg(0x07) & 0x70, 0) << "the flags are cleared after an outcome";
  EXPECT_EQ(chip().reg(0x17) & 0x10, 0x10) << "the undelivered payload is dropped";

  s_.machine().station()->settings.present = true;
  put(payload(3));
  EXPECT_EQ(call("nRF24_TransmitPacket", {kScratch, 32}), 1u);
  const auto& frames = s_.machine().station()->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames.back().payload, payload(3)) << "only the new payload goes out";
}

// MISO high with no chip fitted: every STATUS reads 0xFF, TX_DS and MAX_RT both set. That
// is a missed frame: the outcome is MAX_RT, the status printed, the payload dropped.
class FloatingMiso : public Driver {
 protected:
  static BoardConfig board() {
    BoardConfig c;
    c.transceiver_fitted = false;
    c.miso_idle_high = true;
    return c;
  }
  FloatingMiso() : Driver(board()) {}
};

TEST_F(FloatingMiso, StatusWithBothFlagsIsAMissedFrame) {
  put(payload(1));
  const std::size_t mark = console_mark();
  std::uint32_t result = 0;
  const Windows w = windows_of("nRF24_TransmitPacket", {kScratch, 32}, &result);
  EXPECT_EQ(result, 3u) << "expected nRF24_TX_MAXRT (3); 1 is nRF24_TX_SUCCESS";
  EXPECT_EQ(printed_since(mark), "[FF] ");
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w.back(), "E1") << "the payload dropped";
}

}  // namespace
