// Value-change dump: format, time order, idle stretches, SPI and UART expansion, and a
// logic-analyser decoder reading bytes back out of it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/temp_path.h"
#include "trace/vcd.h"

namespace bench {
namespace {

std::vector<VcdSignal> board_signals() {
  return {{"PC13", true}, {"PB13"}, {"PC10"}, {"PB0"},  {"PA4", true},
          {"PA8"},        {"PA5"},  {"PA6"},  {"PA7"}, {"PA2", true}};
}

struct Level {
  std::int64_t ns;
  bool level;
  bool operator==(const Level&) const = default;
};

// Reads a dump back: every signal's levels with their times (initial values at 0), the
// time stamps in the order written, and the closing stamp.
struct Dump {
  std::map<std::string, std::vector<Level>> levels;
  std::vector<std::int64_t> stamps;

  explicit Dump(const std::string& text) {
    std::istringstream in(text);
    std::map<std::string, std::string> names;
    std::string line;
    std::int64_t now = 0;
    bool header = true;
    while (std::getline(in, line)) {
      if (header) {
        std::istringstream w(line);
        std::string kw, type, width, code, name;
        w >> kw;
        if (kw == "$var") {
          w >> type >> width >> code >> name;
          names[code] = name;
        }
        if (kw == "$enddefinitions") header = false;
        continue;
      }
      if (line.empty() || line[0] == '$') continue;
      if (line[0] == '#') {
        now = std::stoll(line.substr(1));
        stamps.push_back(now);
        continue;
      }
      levels[names.at(line.substr(1))].push_back({now, line[0] == '1'});
    }
  }
  // The level a signal shows at a time.
  bool at(const std::string& name, std::int64_t ns) const {
    bool v = false;
    for (const Level& l : levels.at(name))
      if (l.ns <= ns) v = l.level;
    return v;
  }
};

TEST(Vcd, HeaderDeclaresEverySignalAndItsInitialLevel) {
  std::ostringstream out;
  {
    VcdWriter vcd(out, board_signals());
  }
  const std::string s = out.str();
  for (const char* line : {"$timescale 1 ns $end\n", "$scope module board $end\n", "$var wire 1 ! PC13 $end\n",
                           "$var wire 1 * PA2 $end\n", "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n1!\n0\"\n"})
    EXPECT_NE(s.find(line), std::string::npos) << line;
  const Dump d(s);
  EXPECT_EQ(d.levels.size(), 10u);
  EXPECT_EQ(d.levels.at("PA4"), (std::vector<Level>{{0, true}}));
  EXPECT_EQ(d.levels.at("PA5"), (std::vector<Level>{{0, false}}));
}

TEST(Vcd, TimeStampsOnlyWhereSomethingChanges) {
  std::ostringstream out;
  {
    VcdWriter vcd(out, board_signals());
    vcd.change(0, "PB13", true);  // at time 0: the initial level
    vcd.change(2 * kSec, "PB13", false);
    vcd.change(2 * kSec + 50 * kMs, "PB13", false);  // no change: nothing written
    vcd.change(3600 * kSec, "PC13", false);          // an hour of idle costs one stamp
    vcd.finish(3601 * kSec);
  }
  const Dump d(out.str());
  EXPECT_EQ(d.stamps, (std::vector<std::int64_t>{0, 2'000'000'000, 3'600'000'000'000, 3'601'000'000'000}));
  EXPECT_EQ(d.levels.at("PB13"), (std::vector<Level>{{0, true}, {2'000'000'000, false}}));
}

TEST(Vcd, OutOfOrderChangesWithinTheWindowAreWrittenInTimeOrder) {
  std::ostringstream out;
  VcdWriter vcd(out, board_signals(), 10 * kUs);
  vcd.change(5 * kUs, "PB0", true);
  vcd.change(3 * kUs, "PA8", true);  // reported late, inside the window
  vcd.change(4 * kUs + 200, "PC10", true);
  vcd.change(4 * kUs + 700, "PC10", false);  // same nanosecond: a glitch the dump cannot show
  vcd.change(6 * kUs, "PB0", false);
  vcd.change(6 * kUs + 999, "PB0", true);  // same nanosecond, last change wins
  vcd.change(30 * kUs, "PB13", true);      // moves the watermark past everything above
  EXPECT_NE(out.str().find("#5000\n"), std::string::npos) << "flushed by the watermark before finish";
  vcd.change(2 * kUs, "PA8", false);  // too late: lands at the first open time
  EXPECT_EQ(vcd.late_changes(), 1u);
  vcd.finish(40 * kUs);
  const Dump d(out.str());
  EXPECT_TRUE(std::is_sorted(d.stamps.begin(), d.stamps.end()));
  EXPECT_EQ(std::adjacent_find(d.stamps.begin(), d.stamps.end()), d.stamps.end()) << "no stamp twice";
  EXPECT_EQ(d.levels.at("PA8").at(1), (Level{3000, true}));
  EXPECT_EQ(d.levels.at("PA8").at(2).level, false);
  EXPECT_GE(d.levels.at("PA8").at(2).ns, 6000);
  EXPECT_EQ(d.levels.at("PC10").size(), 1u) << "the glitch within one nanosecond";
  EXPECT_EQ(d.levels.at("PB0"), (std::vector<Level>{{0, false}, {5000, true}}));
  EXPECT_EQ(d.stamps.back(), 40'000);
}

TEST(Vcd, SpiMode0ByteMsbFirstDataBeforeTheRisingEdge) {
  // 5 MHz SCK: 200 ns bits, 100 ns half periods, well inside the 1 ns time scale.
  std::ostringstream out;
  {
    VcdWriter vcd(out, board_signals());
    const SpiLines lines{vcd.signal("PA5"), vcd.signal("PA7"), vcd.signal("PA6")};
    const Picos end = vcd_spi_mode0_byte(vcd, lines, 1 * kUs, 200 * kNs, 0xA5, 0x3C);
    EXPECT_EQ(end, 1 * kUs + 1600 * kNs);
    vcd.finish(end + kUs);
  }
  const Dump d(out.str());
  const auto& sck = d.levels.at("PA5");
  ASSERT_EQ(sck.size(), 17u);  // initial low, then 8 rising and 8 falling edges
  std::uint8_t mosi = 0, miso = 0;
  for (int i = 0; i < 8; ++i) {
    const Level rise = sck[1 + 2 * i], fall = sck[2 + 2 * i];
    EXPECT_EQ(rise, (Level{1000 + 200 * i + 100, true}));
    EXPECT_EQ(fall, (Level{1000 + 200 * i + 200, false}));
    // Sampled at the rising edge; stable half a bit before it.
    EXPECT_EQ(d.at("PA7", rise.ns), d.at("PA7", rise.ns - 100));
    mosi = static_cast<std::uint8_t>(mosi << 1 | d.at("PA7", rise.ns));
    miso = static_cast<std::uint8_t>(miso << 1 | d.at("PA6", rise.ns));
  }
  EXPECT_EQ(mosi, 0xA5);
  EXPECT_EQ(miso, 0x3C);
  EXPECT_FALSE(d.at("PA5", 1'000'000)) << "SCK idles low";
}

TEST(Vcd, UartCharStartBitLsbFirstStopBit) {
  const Picos bit = kSec / 115200;
  std::ostringstream out;
  Picos end = 0;
  {
    VcdWriter vcd(out, board_signals());
    end = vcd_uart_char(vcd, vcd.signal("PA2"), 10 * kUs, bit, 0x4B);
    vcd.finish(end + kMs);
  }
  EXPECT_EQ(end, 10 * kUs + 10 * bit);
  const Dump d(out.str());
  auto mid = [&](int i) { return (10 * kUs + i * bit + bit / 2) / kNs; };
  EXPECT_FALSE(d.at("PA2", mid(0))) << "start bit";
  int c = 0;
  for (int i = 0; i < 8; ++i) c |= d.at("PA2", mid(1 + i)) << i;
  EXPECT_EQ(c, 0x4B);
  EXPECT_TRUE(d.at("PA2", mid(9))) << "stop bit";
  EXPECT_TRUE(d.at("PA2", end / kNs + 1000)) << "idles high";
}

TEST(Vcd, BadSignalListsAndUsesAreRefused) {
  std::ostringstream out;
  EXPECT_THROW(VcdWriter(out, {}), std::invalid_argument);
  EXPECT_THROW(VcdWriter(out, {{"PA5"}, {"PA5"}}), std::invalid_argument);
  EXPECT_THROW(VcdWriter(out, {{"PA 5"}}), std::invalid_argument);
  EXPECT_THROW(VcdWriter(out, {{""}}), std::invalid_argument);
  VcdWriter vcd(out, board_signals());
  EXPECT_THROW(vcd.signal("PD2"), std::invalid_argument);
  EXPECT_THROW(vcd.change(-1, "PA5", true), std::invalid_argument);
  vcd.finish(kUs);
  EXPECT_THROW(vcd.change(2 * kUs, "PA5", true), std::logic_error);
}

// The supply current as a real-valued variable: declared as such, its value at time 0 in
// the initial values, a new value written only when it changes, and no mixing of levels
// and values.
TEST(Vcd, RealValuedSignalsCarryTheCurrent) {
  std::ostringstream out;
  {
    VcdWriter vcd(out, {{"LED_PB13", false, "Board"}, {"I_TOTAL", false, "Supply current (A)", true}});
    vcd.change_real(0, 1, 550e-6);
    vcd.change(kUs, 0, true);
    vcd.change_real(kUs, 1, 2.5e-3);
    vcd.change_real(2 * kUs, 1, 2.5e-3);  // unchanged: nothing written
    vcd.change_real(3 * kUs, 1, 5.9e-6);
    EXPECT_THROW(vcd.change(4 * kUs, 1, true), std::invalid_argument);
    EXPECT_THROW(vcd.change_real(4 * kUs, 0, 1.0), std::invalid_argument);
    vcd.finish(5 * kUs);
  }
  const std::string text = out.str();
  EXPECT_NE(text.find("$var real 64 \" I_TOTAL $end\n"), std::string::npos) << text;
  EXPECT_NE(text.find("$dumpvars\n0!\nr0.00055 \"\n$end\n"), std::string::npos) << text;
  EXPECT_NE(text.find("#1000\n1!\nr0.0025 \"\n#3000\nr5.9e-06 \"\n#5000\n"), std::string::npos) << text;
}

// The save file lists the signals under their groups, in order, the current as an
// analogue trace stretched over a few rows.
TEST(Vcd, GtkwaveSaveGroupsTheSignals) {
  const std::string save = gtkwave_save("/tmp/run.vcd", {{"LED_PB13", false, "Board"},
                                                          {"TX_PA2", true, "Board"},
                                                          {"I_TOTAL", false, "Supply current (A)", true}});
  EXPECT_EQ(save,
            "[dumpfile] \"/tmp/run.vcd\"\n"
            "@800200\n-Board\n@28\nboard.LED_PB13\n@28\nboard.TX_PA2\n@1000200\n-Board\n"
            "@800200\n-Supply current (A)\n@48020\nboard.I_TOTAL\n@20000\n-\n@20000\n-\n@20000\n-\n@20000\n-\n"
            "@1000200\n-Supply current (A)\n");
}

TEST(Vcd, ManySignalsGetDistinctCodes) {
  std::vector<VcdSignal> many;
  for (int i = 0; i < 300; ++i) many.push_back({"s" + std::to_string(i)});
  std::ostringstream out;
  {
    VcdWriter vcd(out, many);
    for (int i = 0; i < 300; ++i) vcd.change((i + 1) * kNs, static_cast<std::size_t>(i), true);
  }
  const Dump d(out.str());
  ASSERT_EQ(d.levels.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(d.levels.at("s" + std::to_string(i)).back(), (Level{i + 1, true}));
}

// ---- a logic analyser's decoders on the dump ----

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// CSN window carrying W_REGISTER CONFIG = 0x0A (the transceiver answering STATUS 0x0E),
// then "OK\r\n" on the console at 115200, after a second of idle line.
std::string write_decoder_fixture(const std::string& name) {
  const std::string path = test::unique_temp_path(name + ".vcd");
  std::ofstream f(path);
  VcdWriter vcd(f, board_signals());
  const SpiLines spi{vcd.signal("PA5"), vcd.signal("PA7"), vcd.signal("PA6")};
  Picos t = 10 * kUs;
  vcd.change(t, "PA4", false);
  t = vcd_spi_mode0_byte(vcd, spi, t + 250 * kNs, 200 * kNs, 0x20, 0x0E);
  t = vcd_spi_mode0_byte(vcd, spi, t + 100 * kNs, 200 * kNs, 0x0A, 0x00);
  vcd.change(t + 250 * kNs, "PA4", true);
  t = kSec;
  for (char c : std::string("OK\r\n")) t = vcd_uart_char(vcd, vcd.signal("PA2"), t, kSec / 115200, c);
  vcd.finish(t + kMs);
  return path;
}

TEST(VcdDecoders, SigrokReadsTheSpiCommandAndTheConsoleLine) {
  if (!have("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli)";
  const std::string file = write_decoder_fixture("vcd_sigrok_fixture");
  // compress: idle stretches over 100 µs shrink, so a second of quiet line costs nothing.
  const std::string in = "sigrok-cli -I vcd:compress=100000 -i " + file;

  EXPECT_EQ(run(in + " -P spi:clk=PA5:mosi=PA7:miso=PA6:cs=PA4 -A spi=mosi-data"), "spi-1: 20\nspi-1: 0A\n");
  EXPECT_EQ(run(in + " -P spi:clk=PA5:mosi=PA7:miso=PA6:cs=PA4 -A spi=miso-data"), "spi-1: 0E\nspi-1: 00\n");
  EXPECT_EQ(run(in + " -P spi:clk=PA5:mosi=PA7:miso=PA6:cs=PA4,nrf24l01 -A nrf24l01"),
            "nrf24l01-1: Reg STATUS = \"0E\"\nnrf24l01-1: Cmd W_REGISTER: CONFIG = \"0A\"\n");
  EXPECT_EQ(run(in + " -P uart:rx=PA2:baudrate=115200 -A uart=rx-data"),
            "uart-1: 4F\nuart-1: 4B\nuart-1: 0D\nuart-1: 0A\n");
}

TEST(VcdDecoders, GtkwaveReadsTheDumpBackUnchanged) {
  // GTKWave's own converters parse the dump with the viewer's loader; a round trip
  // through its FST format must give the same levels at the same times.
  if (!have("vcd2fst") || !have("fst2vcd")) GTEST_SKIP() << "vcd2fst/fst2vcd not installed (Debian package gtkwave)";
  const std::string file = write_decoder_fixture("vcd_gtkwave_fixture");
  const std::string fst = test::unique_temp_path("vcd_gtkwave_fixture.fst");
  ASSERT_EQ(std::system(("vcd2fst " + file + " " + fst + " >/dev/null 2>&1").c_str()), 0);
  std::ifstream f(file);
  const std::string original((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const Dump a(original), b(run("fst2vcd " + fst));
  EXPECT_EQ(a.levels, b.levels);
  EXPECT_EQ(a.stamps, b.stamps);
}

}  // namespace
}  // namespace bench
