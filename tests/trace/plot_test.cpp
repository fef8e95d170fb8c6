// The supply-current picture (SVG) and table (CSV).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/temp_path.h"
#include "trace/current_csv.h"
#include "trace/plot.h"
#include "trace/plot_history.h"

namespace bench {
namespace {

constexpr double kMa = 1e-3, kUa = 1e-6, kNa = 1e-9;

// Tags open and close in order, attributes are quoted, and '&' only starts an entity.
// (xmllint, when present, checks the rest.)
::testing::AssertionResult well_formed(const std::string& xml) {
  std::vector<std::string> open;
  std::size_t i = 0;
  while ((i = xml.find_first_of("<&", i)) != std::string::npos) {
    if (xml[i] == '&') {
      if (!std::regex_search(xml.begin() + static_cast<long>(i), xml.end(), std::regex("^&(amp|lt|gt|quot|apos);")))
        return ::testing::AssertionFailure() << "bare & at " << i;
      ++i;
      continue;
    }
    const std::size_t end = xml.find('>', i);
    if (end == std::string::npos) return ::testing::AssertionFailure() << "unclosed tag at " << i;
    const std::string tag = xml.substr(i + 1, end - i - 1);
    i = end + 1;
    if (tag[0] == '?') continue;
    if (std::count(tag.begin(), tag.end(), '"') % 2) return ::testing::AssertionFailure() << "quote in <" << tag;
    if (tag[0] == '/') {
      if (open.empty() || open.back() != tag.substr(1)) return ::testing::AssertionFailure() << "stray </" << tag;
      open.pop_back();
    } else if (tag.back() != '/') {
      open.push_back(tag.substr(0, tag.find(' ')));
    }
  }
  if (!open.empty()) return ::testing::AssertionFailure() << "<" << open.back() << "> never closed";
  return ::testing::AssertionSuccess();
}

std::string num1(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<CurrentStep> steps_of(std::initializer_list<std::pair<Picos, Currents>> list,
                                  Sureness s = Sureness::confirmed) {
  CurrentIntegrator in;
  for (const auto& [t, c] : list) in.record(t, c, s);
  return in.steps();
}

// The d attribute of the path of one series.
std::string path_of(const std::string& svg, const std::string& series) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex("<path class=\"" + series + "\"[^>]* d=\"([^\"]*)\"")))
      << series;
  return m[1];
}

// A day in the life: run at 4 MHz, Stop 1 with the radio in power down, a transmission,
// Shutdown.
class Plot : public ::testing::Test {
 protected:
  std::vector<CurrentStep> steps = steps_of(
      {
          {0, {0.55 * kMa, 900 * kNa, 0}},
          {1 * kSec, {5 * kUa, 900 * kNa, 0}},
          {9 * kSec, {0.55 * kMa, 11.3 * kMa, 2 * kMa}},
          {10 * kSec, {30 * kNa, 900 * kNa, 0}},
      },
      Sureness::estimate);
  std::vector<Interval> modes = {{"stop1", 1 * kSec, 9 * kSec}, {"shutdown", 10 * kSec, kNever}};
  PlotOptions opt = [] {
    PlotOptions o;
    o.title = "expe_txrx <cold start>";
    o.from = 0;
    o.to = 20 * kSec;
    return o;
  }();
};

TEST_F(Plot, WellFormedSvg) {
  const std::string svg = current_plot_svg(steps, modes, opt);
  EXPECT_TRUE(well_formed(svg));
  if (!have("xmllint")) GTEST_SKIP() << "xmllint not installed (Debian package libxml2-utils); basic check only";
  const std::string file = test::unique_temp_path("plot_test.svg");
  std::ofstream(file) << svg;
  EXPECT_EQ(std::system(("xmllint --noout " + file).c_str()), 0);
}

TEST_F(Plot, LabelsOfAxesModesSeriesAndFigures) {
  const std::string svg = current_plot_svg(steps, modes, opt);
  for (const char* label : {">10 nA<", ">100 nA<", ">1 µA<", ">10 µA<", ">100 µA<", ">1 mA<", ">10 mA<", ">100 mA<",
                            ">time (s)<", ">Stop 1<", ">Shutdown<", ">total<", ">chip<", ">transceiver<", ">LED<",
                            "figures: estimate", ">expe_txrx &lt;cold start&gt;<", "Shutdown 10 s to end"})
    EXPECT_NE(svg.find(label), std::string::npos) << label;
  for (const char* tick : {">0<", ">5<", ">10<", ">15<", ">20<"})
    EXPECT_NE(svg.find(tick), std::string::npos) << tick;

  opt.components = false;
  const std::string total_only = current_plot_svg(steps, modes, opt);
  EXPECT_EQ(total_only.find("class=\"chip\""), std::string::npos);
  EXPECT_NE(total_only.find("class=\"total\""), std::string::npos);
}

TEST_F(Plot, LogAxisPutsMicroampAndMilliampOnTheirRows) {
  // Plot area from y 64 to 464, seven decades from 100 mA (top) to 10 nA (bottom).
  const PlotLayout l = plot_layout(opt);
  EXPECT_DOUBLE_EQ(l.y_of(1 * kMa), 64 + 400.0 * 2 / 7);
  EXPECT_DOUBLE_EQ(l.y_of(1 * kUa), 64 + 400.0 * 5 / 7);
  EXPECT_DOUBLE_EQ(l.y_of(100 * kMa), 64);
  EXPECT_DOUBLE_EQ(l.y_of(10 * kNa), 464);
  EXPECT_DOUBLE_EQ(l.y_of(0), 464) << "nothing drawn sits on the bottom edge";
  EXPECT_DOUBLE_EQ(l.y_of(1), 64) << "off the top, clamped";

  const std::string svg = current_plot_svg(steps, modes, opt);
  EXPECT_NE(svg.find("y1=\"178.3\" y2=\"178.3\" stroke=\"#bbb\"/>\n<text class=\"ylabel\" x=\"74.0\" y=\"182.3\" "
                     "text-anchor=\"end\">1 mA<"),
            std::string::npos);
  EXPECT_NE(svg.find("y1=\"349.7\" y2=\"349.7\" stroke=\"#bbb\"/>\n<text class=\"ylabel\" x=\"74.0\" y=\"353.7\" "
                     "text-anchor=\"end\">1 µA<"),
            std::string::npos);

  // A constant 1 mA, then 1 µA from 10 s: the line sits on those rows.
  const auto flat = steps_of({{0, {1 * kMa, 0, 0}}, {10 * kSec, {1 * kUa, 0, 0}}});
  EXPECT_EQ(path_of(current_plot_svg(flat, {}, opt), "total"), "M80.0 178.3H475.0V349.7H870.0");
}

TEST_F(Plot, WindowCutsStepsAndIntervals) {
  opt.from = 5 * kSec;
  opt.to = 15 * kSec;
  const std::string svg = current_plot_svg(steps, modes, opt);
  const PlotLayout l = plot_layout(opt);
  // The line starts at the level holding at 5 s (Stop 1) and changes at 9 and 10 s.
  EXPECT_EQ(path_of(svg, "chip"),
            "M80.0 " + num1(l.y_of(5 * kUa)) + "H396.0V" + num1(l.y_of(0.55 * kMa)) + "H475.0V" + num1(l.y_of(30 * kNa)) + "H870.0");
  // Stop 1 shaded from the window's start to 9 s, Shutdown from 10 s to the window's end.
  EXPECT_NE(svg.find("<rect class=\"mode\" x=\"80.0\" y=\"64.0\" width=\"316.0\""), std::string::npos);
  EXPECT_NE(svg.find("<rect class=\"mode\" x=\"475.0\" y=\"64.0\" width=\"395.0\""), std::string::npos);
  for (const char* tick : {">6<", ">8<", ">14<"}) EXPECT_NE(svg.find(tick), std::string::npos) << tick;
}

TEST_F(Plot, TimeTicksForAShortWindow) {
  opt.from = 1 * kMs;
  opt.to = 3 * kMs;
  const std::string svg = current_plot_svg(steps, modes, opt);
  for (const char* tick : {">0.0010<", ">0.0015<", ">0.0020<", ">0.0025<", ">0.0030<"})
    EXPECT_NE(svg.find(tick), std::string::npos) << tick;
}

TEST_F(Plot, ACurrentAlternatingFasterThanAPixelShowsItsAverageAndItsRangeInGrey) {
  // Ten thousand SPI bursts in one millisecond of a 20 s picture: one column.
  CurrentIntegrator in;
  in.record(0, {5 * kUa, 0, 0});
  for (int i = 0; i < 10'000; ++i) in.record(kSec + i * 100 * kNs, {(i % 2 ? 5 * kUa : 3 * kMa), 0, 0});
  const std::string svg = current_plot_svg(in.steps(), {}, opt);
  const PlotLayout l = plot_layout(opt);
  EXPECT_LT(path_of(svg, "chip").size(), 80u) << path_of(svg, "chip");
  EXPECT_NE(path_of(svg, "envelope").find(num1(l.y_of(3 * kMa)) + "V" + num1(l.y_of(5 * kUa))), std::string::npos)
      << "the peak is kept in the grey range";

  // Sleep between ticks: 1 ms at 3 mA every 10 ms, 0.3 mA between, over a picture of
  // 790 columns of 10 ms each.
  opt.to = 7900 * kMs;
  CurrentIntegrator ticks;
  for (Picos t = 0; t < opt.to; t += 10 * kMs) {
    ticks.record(t, {3 * kMa, 0, 0});
    ticks.record(t + kMs, {0.3 * kMa, 0, 0});
  }
  const std::string busy = current_plot_svg(ticks.steps(), {}, opt);
  EXPECT_EQ(path_of(busy, "total"), "M80.0 " + num1(l.y_of(0.57 * kMa)) + "H870.0") << "a flat line at the average";
}

TEST_F(Plot, MarksResetsAndMeasurementWindowsAndKeysTheShadedStates) {
  opt.windows = {{2 * kSec, 8 * kSec, 5 * kUa, "2s..8s: 5.000 uA"}};
  const PlotMarker marks[] = {{0, "power on"}, {12 * kSec, "reset, exp 2"}, {30 * kSec, "past the window"}};
  const std::string svg = current_plot_svg(steps, modes, opt, marks);
  const PlotLayout l = plot_layout(opt);
  for (const char* label : {">2s..8s: 5.000 uA<", ">power on<", ">reset, exp 2<"})
    EXPECT_NE(svg.find(label), std::string::npos) << label;
  EXPECT_EQ(svg.find("past the window"), std::string::npos);
  EXPECT_EQ(path_of(svg, "window"), "M" + num1(l.x_of(2 * kSec)) + " " + num1(l.y_of(5 * kUa) - 6) + "V" +
                                        num1(l.y_of(5 * kUa)) + "H" + num1(l.x_of(8 * kSec)) + "V" +
                                        num1(l.y_of(5 * kUa) - 6));
  // One key per shaded state shown, in the legend.
  std::size_t keys = 0;
  for (auto at = svg.find("class=\"mode-key\""); at != std::string::npos; at = svg.find("class=\"mode-key\"", at + 1))
    ++keys;
  EXPECT_EQ(keys, 2u);

  // A band too narrow for its name across it gets it upright.
  const std::vector<Interval> narrow = {{"shutdown", 10 * kSec, 10 * kSec + 400 * kMs}};
  const std::string upright = current_plot_svg(steps, narrow, opt);
  EXPECT_NE(upright.find("rotate(-90"), std::string::npos);
  EXPECT_NE(upright.find(">Shutdown</text>"), std::string::npos);
}

TEST_F(Plot, BadWindowsAndAxesAreRefused) {
  for (auto [from, to] : {std::pair<Picos, Picos>{kSec, kSec}, {2 * kSec, kSec}, {0, kNever}}) {
    opt.from = from;
    opt.to = to;
    EXPECT_THROW(current_plot_svg(steps, modes, opt), std::invalid_argument);
  }
  opt.from = 0;
  opt.to = kSec;
  opt.min_amps = 0;
  EXPECT_THROW(plot_layout(opt), std::invalid_argument);
  opt.min_amps = 1e-3;
  opt.max_amps = 1e-6;
  EXPECT_THROW(plot_layout(opt), std::invalid_argument);
}

// ---- The plot of a run, reduced as it streams ----

Event current_at(Picos t, double chip, double led = 0) { return {t, CurrentEvent{{chip, 0, led}, Sureness::confirmed}}; }
Event mode_at(Picos t, ChipMode m) { return {t, ModeEvent{m}}; }

// A day of Sleep between 10 ms ticks (1 ms at 3 mA, 0.3 mA between) costs what a minute
// costs: the line flat at the average, the peaks in the grey range, one Sleep band.
TEST_F(Plot, ADayOfTicksIsDrawnFromAFixedNumberOfColumns) {
  PlotHistory h;
  const Picos day = 24 * 3600 * kSec;
  for (Picos t = 0; t < day; t += 10 * kMs) {
    h.event(current_at(t, 3 * kMa));
    h.event(mode_at(t + kMs, ChipMode::Sleep));
    h.event(current_at(t + kMs, 0.3 * kMa));
    h.event(mode_at(t + 10 * kMs, ChipMode::Run));
  }
  EXPECT_LE(h.intervals_kept(), 1u);
  const std::string svg = h.svg(day, opt);
  const PlotLayout l = plot_layout([&] {
    PlotOptions o = opt;
    o.to = day;
    return o;
  }());
  EXPECT_EQ(path_of(svg, "total"), "M80.0 " + num1(l.y_of(0.57 * kMa)) + "H870.0");
  EXPECT_NE(path_of(svg, "envelope").find(num1(l.y_of(3 * kMa)) + "V" + num1(l.y_of(0.3 * kMa))), std::string::npos);
  std::size_t bands = 0;
  for (auto at = svg.find("class=\"mode\""); at != std::string::npos; at = svg.find("class=\"mode\"", at + 1)) ++bands;
  EXPECT_EQ(bands, 1u);
  EXPECT_LT(svg.size(), 200'000u) << "bytes of SVG for a day";
  EXPECT_TRUE(well_formed(svg));
}

// Steps and bands of a short run land where the exact picture puts them, within a pixel.
TEST_F(Plot, TheReducedPictureMatchesTheExactOneToAPixel) {
  PlotHistory h;
  for (const CurrentStep& s : steps) h.event({s.t, CurrentEvent{s.amps, s.sureness}});
  h.event(mode_at(1 * kSec, ChipMode::Stop1));
  h.event(mode_at(9 * kSec, ChipMode::Run));
  h.event(mode_at(10 * kSec, ChipMode::Shutdown));
  const std::string reduced = h.svg(20 * kSec, opt), exact = current_plot_svg(steps, modes, opt);
  // The corners of each step line: x within a pixel, y the same row.
  for (const char* series : {"chip", "transceiver", "LED", "total"}) {
    const std::regex corner("([HV])([0-9.]+)");
    const std::string a = path_of(reduced, series), b = path_of(exact, series);
    std::vector<std::pair<char, double>> ca, cb;
    for (std::sregex_iterator it(a.begin(), a.end(), corner), e; it != e; ++it) ca.push_back({(*it)[1].str()[0], std::stod((*it)[2])});
    for (std::sregex_iterator it(b.begin(), b.end(), corner), e; it != e; ++it) cb.push_back({(*it)[1].str()[0], std::stod((*it)[2])});
    ASSERT_EQ(ca.size(), cb.size()) << series << "\nreduced " << a << "\nexact   " << b;
    for (std::size_t i = 0; i < ca.size(); ++i)
      EXPECT_NEAR(ca[i].second, cb[i].second, ca[i].first == 'H' ? 1.0 : 0.05) << series << " corner " << i;
  }
  for (const char* label : {"figures: estimate", "Stop 1 1 s to 9 s", "Shutdown 10 s to end"})
    EXPECT_NE(reduced.find(label), std::string::npos) << label;
}

// ---- CSV ----

TEST(CurrentCsv, ExactSecondsText) {
  const std::pair<Picos, const char*> cases[] = {
      {0, "0"}, {1, "0.000000000001"}, {2 * kSec + 50 * kMs, "2.05"}, {-1500 * kMs, "-1.5"}, {3600 * kSec, "3600"}};
  for (auto [t, text] : cases) EXPECT_EQ(seconds_text(t), text);
}

TEST(CurrentCsv, RowsOfStepsInAWindow) {
  const auto steps = steps_of({{0, {0.55 * kMa, 900 * kNa, 0}},
                               {500 * kUs, {0.55 * kMa, 11.3 * kMa, 0}},
                               {1 * kMs, {5 * kUa, 900 * kNa, 2 * kMa}}},
                              Sureness::estimate);
  std::ostringstream all;
  write_current_csv(all, steps);
  EXPECT_EQ(all.str(),
            "time_s,chip_A,transceiver_A,led_A,total_A,sureness\n"
            "0,0.00055,9e-07,0,0.0005509,estimate\n"
            "0.0005,0.00055,0.0113,0,0.01185,estimate\n"
            "0.001,5e-06,9e-07,0.002,0.0020059,estimate\n");

  // A window that cuts steps: the level holding at its start, and a closing row.
  std::ostringstream cut;
  write_current_csv(cut, steps, 700 * kUs, 2 * kMs);
  EXPECT_EQ(cut.str(),
            "time_s,chip_A,transceiver_A,led_A,total_A,sureness\n"
            "0.0007,0.00055,0.0113,0,0.01185,estimate\n"
            "0.001,5e-06,9e-07,0.002,0.0020059,estimate\n"
            "0.002,5e-06,9e-07,0.002,0.0020059,estimate\n");

  std::ostringstream before;
  write_current_csv(before, steps, -1 * kMs, 0);
  EXPECT_EQ(before.str(), "time_s,chip_A,transceiver_A,led_A,total_A,sureness\n") << "nothing recorded yet";
}

}  // namespace
}  // namespace bench
