// The SYSCFG model: external interrupt line routing and its other registers.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "mcu/syscfg.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {
namespace {

constexpr std::uint32_t MEMRMP = 0x00, CFGR1 = 0x04, EXTICR1 = 0x08, EXTICR4 = 0x14, SCSR = 0x18, CFGR2 = 0x1C,
                        SWPR = 0x20, SKR = 0x24;

class SyscfgTest : public ::testing::Test {
 protected:
  SyscfgTest() {
    syscfg.on_exti_source_change = [this](int line, int port) { changes.emplace_back(line, port); };
  }
  std::uint32_t rd(std::uint32_t off) { return syscfg.read(off, 4); }
  void wr(std::uint32_t off, std::uint32_t v) { syscfg.write(off, v, 4); }

  Scheduler sched;
  RecordingReporter rep;
  Syscfg syscfg{sched, rep};
  std::vector<std::pair<int, int>> changes;
};

TEST_F(SyscfgTest, ResetValues) {
  const struct {
    std::uint32_t off, value;
  } cases[] = {{MEMRMP, 0},      {CFGR1, 0x7C00'0001}, {EXTICR1, 0}, {0x0C, 0}, {0x10, 0},
               {EXTICR4, 0},     {SCSR, 0},            {CFGR2, 0},   {SWPR, 0}, {SKR, 0}};
  for (const auto& c : cases) EXPECT_EQ(rd(c.off), c.value) << "offset " << c.off;
  for (int line = 0; line < 16; ++line) EXPECT_EQ(syscfg.exti_port(line), 0) << line;
  EXPECT_TRUE(rep.errors.empty());
}

TEST_F(SyscfgTest, ExticrSelectsThePortOfEachLine) {
  const struct {
    int line, port;
    std::uint32_t off, value;
  } cases[] = {
      {0, 1, EXTICR1, 0x0001},   // PB0
      {13, 2, EXTICR4, 0x0020},  // PC13
      {6, 7, 0x0C, 0x0700},      // PH6
      {11, 3, 0x10, 0x3000},     // PD11
  };
  for (const auto& c : cases) {
    changes.clear();
    wr(c.off, c.value);
    EXPECT_EQ(rd(c.off), c.value);
    EXPECT_EQ(syscfg.exti_port(c.line), c.port) << "line " << c.line;
    EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{c.line, c.port}})) << "line " << c.line;
    wr(c.off, c.value);  // the same selection again: no change
    EXPECT_EQ(changes.size(), 1u);
  }
  changes.clear();
  syscfg.reset();
  EXPECT_EQ(syscfg.exti_port(13), 0);
  EXPECT_EQ(changes.size(), 4u);  // every routed line goes back to port A
  EXPECT_TRUE(rep.errors.empty());
  EXPECT_THROW(syscfg.exti_port(16), std::out_of_range);
}

TEST_F(SyscfgTest, MisuseAndUnmodelledFeaturesAreReported) {
  const struct {
    std::uint32_t off, value;
    unsigned size;
    bool guest_error, unmodelled;
  } cases[] = {
      {EXTICR1, 0x0008, 4, true, false},       // bit 3 of a field: no port I here
      {EXTICR1, 0x0001'0000, 4, true, false},  // reserved upper half
      {EXTICR1, 0x0001, 2, true, false},       // halfword write
      {0x28, 1, 4, true, false},               // reserved address
      {MEMRMP, 0x1, 4, false, true},           // system flash at 0
      {CFGR1, 0x7C00'0000, 4, false, true},    // FWDIS cleared: firewall on
      {CFGR1, 0x0000'0000, 4, false, false},   // FPU interrupt enables only
      {SCSR, 0x1, 4, false, true},             // SRAM2 erase
  };
  for (const auto& c : cases) {
    const auto errors = rep.errors.size(), unmodelled = rep.unmodelled_.size();
    syscfg.write(c.off, c.value, c.size);
    EXPECT_EQ(rep.errors.size() - errors, c.guest_error ? 1u : 0u) << "offset " << c.off << " value " << c.value;
    EXPECT_EQ(rep.unmodelled_.size() - unmodelled, c.unmodelled ? 1u : 0u) << "offset " << c.off;
  }
  EXPECT_EQ(rd(EXTICR1), 0u);  // every attempt above dropped or refused
  EXPECT_EQ(rd(CFGR1), 0u);
  wr(CFGR1, 1);  // FWDIS cannot be set again by software
  EXPECT_EQ(rd(CFGR1), 0u);
}

}  // namespace
}  // namespace bench
