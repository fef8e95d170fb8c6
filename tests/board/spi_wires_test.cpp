// SPI1's wires at bit level: what a mode-0 device receives and what the master samples
// for each clock mode, bit order and frame size, and with signals the pin multiplexer
// does not route.
#include "board/spi_wires.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace bench {
namespace {

struct Case {
  const char* name;
  unsigned bits;
  bool cpol, cpha, lsb_first;
  std::uint16_t out;
  SpiWires::Routing routing;
  Picos bit_time;
  std::vector<std::uint8_t> device_got;
  std::uint16_t master_got;
  bool guest_error;
};

TEST(SpiWires, TheDeviceActsOnTheBitsTheMasterReallyClocks) {
  constexpr Picos k2MHz = 500 * kNs;
  const SpiWires::Routing all;
  SpiWires::Routing no_sck = all, no_mosi = all, no_miso = all;
  no_sck.sck = false;
  no_mosi.mosi = false;
  no_mosi.mosi_pin = true;
  no_miso.miso = false;
  const Case cases[] = {
      {"mode 0, MSB first", 8, false, false, false, 0x96, all, k2MHz, {0x96}, 0xC1, false},
      {"LSB first: both bytes reversed", 8, false, false, true, 0x96, all, k2MHz, {0x69}, 0x83, false},
      // The device samples on the edge where the master moves to the next bit: it takes
      // the previous bit each time, one bit late; its own answer still arrives whole.
      {"mode 1: one bit late", 8, false, true, false, 0x96, all, k2MHz, {0x4B}, 0xC1, false},
      {"16-bit frame: two bytes", 16, false, false, false, 0x96F0, all, k2MHz, {0x96, 0xF0}, 0xC13C, false},
      {"4-bit frame: half a byte", 4, false, false, false, 0x9, all, k2MHz, {}, 0xC, false},
      {"SCK not routed: no clock", 8, false, false, false, 0x96, no_sck, k2MHz, {}, 0xFF, false},
      {"MOSI not routed: the pin's level", 8, false, false, false, 0x96, no_mosi, k2MHz, {0xFF}, 0xC1, false},
      {"MISO not routed: the pin's input", 8, false, false, false, 0x96, no_miso, k2MHz, {0x96}, 0x00, false},
      {"SCK above 8 MHz: not clocked", 8, false, false, false, 0x96, all, 100 * kNs, {}, 0xFF, true},
  };
  for (const auto& c : cases) {
    RecordingReporter rep;
    SpiWires wires(rep);
    std::deque<std::uint8_t> answers{0xC1, 0x3C};
    std::vector<std::uint8_t> got;
    wires.connect({[&] { return answers.empty() ? std::uint8_t{0xFF} : answers.front(); },
                   [&](std::uint8_t b) {
                     got.push_back(b);
                     if (!answers.empty()) answers.pop_front();
                   }});
    wires.select(0, true);
    const Spi::Frame f{c.bits, c.cpol, c.cpha, c.lsb_first, c.out, 1 * kUs, c.bit_time};
    EXPECT_EQ(wires.frame(f, c.routing), c.master_got) << c.name;
    EXPECT_EQ(got, c.device_got) << c.name;
    EXPECT_EQ(rep.errors.size(), c.guest_error ? 1u : 0u) << c.name;
  }
}

TEST(SpiWires, WithCsnHighTheDeviceIgnoresTheClockAndMisoIdles) {
  RecordingReporter rep;
  SpiWires wires(rep);
  std::vector<std::uint8_t> got;
  wires.connect({[] { return std::uint8_t{0x00}; }, [&](std::uint8_t b) { got.push_back(b); }});
  const Spi::Frame f{8, false, false, false, 0x55, 0, 500 * kNs};
  EXPECT_EQ(wires.frame(f, {}), 0xFFu);
  EXPECT_TRUE(got.empty());
  wires.set_miso_idle(false);
  EXPECT_EQ(wires.frame(f, {}), 0x00u);
}

TEST(SpiWires, TheWaveformShowsEveryEdgeOfAModeZeroByte) {
  RecordingReporter rep;
  SpiWires wires(rep);
  wires.connect({[] { return std::uint8_t{0x80}; }, [](std::uint8_t) {}});
  std::vector<std::pair<Picos, int>> sck;
  std::vector<std::pair<Picos, bool>> miso;
  wires.on_edge = [&](Picos t, SpiWires::Line line, bool level) {
    if (line == SpiWires::kSck) sck.emplace_back(t, level);
    if (line == SpiWires::kMiso) miso.emplace_back(t, level);
  };
  wires.select(0, true);
  wires.frame({8, false, false, false, 0x00, 1 * kUs, 200 * kNs}, {});
  ASSERT_EQ(sck.size(), 16u);
  EXPECT_EQ(sck.front(), (std::pair<Picos, int>{1100 * kNs, 1}));  // half a bit in, rising
  EXPECT_EQ(sck.back(), (std::pair<Picos, int>{2600 * kNs, 0}));   // falls at the end of the byte
  // MISO: the MSB (1, as the idle line) shows from CSN's fall, the next bit (0) from the
  // first falling edge on, the next byte's MSB from the last one.
  EXPECT_EQ(miso, (std::vector<std::pair<Picos, bool>>{{1200 * kNs, false}, {2600 * kNs, true}}));
}

}  // namespace
}  // namespace bench
