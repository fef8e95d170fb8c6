// Extended interrupt and event controller of the STM32L476: 40 lines, edge detection on
// the configurable ones, pending bits, and the interrupt lines to the NVIC.
//
// Register map (offset, name, bits, reset, meaning); bit n of the first bank is line n,
// bit n of the second bank is line 32 + n:
//   0x00 IMR1    31:0  0xFF820000  interrupt mask, 1 = unmasked (direct lines 17, 23..31 on)
//   0x04 EMR1    31:0  0           event mask (event mode is not modelled)
//   0x08 RTSR1   31:0  0           rising trigger, configurable lines only (17, 23..31 reserved)
//   0x0C FTSR1   31:0  0           falling trigger, same lines
//   0x10 SWIER1  31:0  0           software trigger: writing 1 sets the pending bit of an
//                                  unmasked line; cleared with the pending bit
//   0x14 PR1     31:0  0           pending, write 1 to clear (also clears SWIER)
//   0x20 IMR2    7:0   0x00000087  lines 32..39 (direct lines 32, 33, 34, 39 on)
//   0x24 EMR2, 0x28 RTSR2, 0x2C FTSR2, 0x30 SWIER2, 0x34 PR2: 7:0, as above for 32..39
//                                  (configurable: 35..38)
//
// Lines: 0..15 GPIO through SYSCFG_EXTICR, 16 PVD, 18 RTC alarm, 19 RTC tamper/time
// stamp/CSS_LSE, 20 RTC wake-up timer, 21/22 COMP1/2, 35..38 PVM1..4: configurable (edge
// detection, pending bit). Direct lines (17, 23..34, 39: peripheral wake-ups such as 27
// USART2) have no pending bit here: their level, unmasked, is a wake-up request.
// An edge on a masked configurable line is lost, as on the chip: the pending bit is set
// only for unmasked lines.
//
// NVIC lines: 0->6, 1->7, 2->8, 3->9, 4->10, 5..9->23, 10..15->40, 16->1, 18->41, 19->2,
// 20->3; from the reference manual's vector table also 35..38->1 (PVD_PVM) and 21/22->64
// (COMP). An NVIC line is high while any of its EXTI lines is pending and unmasked.
//
// Registers take 32-bit writes only (reference manual).
//
// Stability (reads that a skipped idle loop may make): every register. Reads change
// nothing; pending bits move with writes and with input edges, which events bring.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "sim/irq.h"
#include "sim/peripheral.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {

class Exti : public Peripheral {
 public:
  static constexpr int kLines = 40;
  static constexpr int kIrqCount = 82;

  Exti(Scheduler& scheduler, Reporter& reporter, IrqSink& irq);

  const char* name() const override { return "EXTI"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  bool stable(std::uint32_t offset, unsigned size) const override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;  // registers to reset values; input levels are wires and stay

  // Level of the signal on `line` (0..39): a GPIO pin through SYSCFG, the RTC wake-up
  // signal on 20, a peripheral's wake-up on a direct line.
  void set_line(int line, bool level);
  // A rising or falling trigger is set on `line`: its edges may set the pending bit.
  bool detects_edges(int line) const { return (((rtsr_ | ftsr_) >> line) & 1) != 0; }

  bool pending(int line) const;  // pending bit of a configurable line
  // Any pending unmasked line or any unmasked direct line held high: Stop ends (and
  // cannot be entered) while this is true.
  bool wakeup_pending() const;
  // NVIC interrupt of `line`, or -1 when it has none.
  static int irq_of_line(int line);

 private:
  void update();
  void report(const char* id, const std::string& text) { reporter_.guest_error(id, text); }

  Reporter& reporter_;
  IrqSink& irq_;

  // Bit n = line n, both banks in one word.
  std::uint64_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0, levels_ = 0;
  std::array<bool, kIrqCount> irq_out_{};
  std::uint64_t active_out_ = ~0ull;  // the pending-and-unmasked lines irq_out_ was computed from
};

}  // namespace bench
