// System configuration controller of the STM32L476: which GPIO port drives each of the
// external interrupt lines 0..15. Memory remap, firewall, booster, SRAM2 and lock-up
// controls are kept as registers and reported when the firmware changes them.
//
// Register map (offset, name, field bits, reset, meaning):
//   0x00 MEMRMP   MEM_MODE 2:0, FB_MODE 8                              0x00000000
//                 memory at 0 (000 = main flash), flash bank swap: not modelled
//   0x04 CFGR1    FWDIS 0 (rc_w0), BOOSTEN 8, I2C_PBx_FMP 16..19,      0x7C000001
//                 I2Cn_FMP 20..22, FPU_IE 31:26 (FPU interrupt enables, kept)
//   0x08 EXTICR1  EXTI0 3:0, EXTI1 7:4, EXTI2 11:8, EXTI3 15:12        0
//   0x0C EXTICR2  EXTI4..7, 0x10 EXTICR3 EXTI8..11, 0x14 EXTICR4 EXTI12..15
//                 port of the line: 0 PA, 1 PB, 2 PC, 3 PD, 4 PE, 5 PF, 6 PG, 7 PH
//                 (bit 3 of each field is reserved on this part)
//   0x18 SCSR     SRAM2 erase, 0x1C CFGR2 lock-ups and SRAM2 parity,   0
//   0x20 SWPR     SRAM2 write protection, 0x24 SKR SRAM2 key: not modelled (read 0,
//                 a write is reported)
//
// Registers take 32-bit writes only (reference manual).
//
// Stability (reads that a skipped idle loop may make): every register up to SKR; not a
// reserved address (each read is reported).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/peripheral.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {

class Syscfg : public Peripheral {
 public:
  Syscfg(Scheduler& scheduler, Reporter& reporter);

  const char* name() const override { return "SYSCFG"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  bool stable(std::uint32_t offset, unsigned size) const override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  // Port index (0 = A .. 7 = H) whose pin `line` feeds EXTI line `line` (0..15).
  int exti_port(int line) const;

  // The source of EXTI line `line` changed to `port`: the board feeds the line from the
  // new pin (which may make an edge, as on the chip).
  std::function<void(int line, int port)> on_exti_source_change;

 private:
  void set_exticr(std::array<std::uint32_t, 4> value);

  Reporter& reporter_;
  std::uint32_t memrmp_ = 0, cfgr1_ = 0;
  std::array<std::uint32_t, 4> exticr_{};
};

}  // namespace bench
