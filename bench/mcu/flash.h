// Flash memory interface (FLASH registers) of the STM32L476, at 0x4002_2000 on AHB1.
// Only the read interface is modelled; programming and erasing are reported as unmodelled.
//
// Register map (offset, field, bits, reset value, meaning). Registers not listed (PDKEYR,
// OPTKEYR, ECCR, OPTR and the protection registers) are not modelled: an access is
// reported as unmodelled and reads 0.
//
// 0x00 ACR   reset 0x0000_0600 (ICEN, DCEN; value from one secondary source, the reference
//            manual text was not seen: zero wait states at reset is confirmed)
//      LATENCY   2:0   wait states 0..4 (5..7 reserved); enough for HCLK in the regulator
//                      range: range 1: 0 <= 16, 1 <= 32, 2 <= 48, 3 <= 64, 4 <= 80 MHz;
//                      range 2: 0 <= 6, 1 <= 12, 2 <= 18, 3 <= 26 MHz
//      PRFTEN    8     prefetch enable
//      ICEN      9     instruction cache enable
//      DCEN      10    data cache enable
//      ICRST     11    instruction cache reset, written only while ICEN=0
//      DCRST     12    data cache reset, written only while DCEN=0
//      RUN_PD    13    flash off in Run (needs the PDKEYR sequence; not modelled)
//      SLEEP_PD  14    flash off in Sleep (not modelled)
//      (caches and prefetch do not change timing on the bench: they are stored only)
// 0x08 KEYR  write-only: 0x4567_0123 then 0xCDEF_89AB unlocks CR; a wrong key locks CR
//            until the next reset
// 0x10 SR    reset 0: EOP 0, OPERR 1, PROGERR 3, WRPERR 4, PGAERR 5, SIZERR 6, PGSERR 7,
//            MISERR 8, FASTERR 9, RDERR 14, OPTVERR 15 (write 1 to clear), BSY 16 (read-only);
//            no operation runs here, so no flag is ever set
// 0x14 CR    reset 0xC000_0000: LOCK 31 (set by writing 1, cleared by the key sequence),
//            OPTLOCK 30; PG, PER, MER1, PNB, BKER, MER2, STRT, OPTSTRT, FSTPG, interrupt
//            enables, OBL_LAUNCH: programming and erasing (not modelled)
//
// Stability (reads that a skipped idle loop may make): ACR, KEYR, SR and CR (plain
// registers); not the registers that are not modelled (each read is reported).
#pragma once
#include <cstdint>
#include <string>

#include "sim/peripheral.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {

class Flash : public Peripheral {
 public:
  Flash(Scheduler& scheduler, Reporter& reporter);

  const char* name() const override { return "FLASH"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  bool stable(std::uint32_t offset, unsigned size) const override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  void reset() override;

  int latency() const;  // ACR.LATENCY, wait states

  // The board calls this after every clock change with HCLK and the regulator range
  // reached: a guest error when the wait states are too few. The operating point is kept,
  // and every later LATENCY write is checked against it. Each bad combination is reported
  // once.
  void check_latency(std::uint64_t hclk_hz, int range);

 private:
  std::uint32_t read_reg(std::uint32_t offset) const;
  void write_reg(std::uint32_t offset, std::uint32_t value);
  void write_acr(std::uint32_t value);
  void write_keyr(std::uint32_t value);
  void write_cr(std::uint32_t value);
  void check();

  Scheduler& sched_;
  Reporter& reporter_;

  std::uint32_t acr_ = 0, sr_ = 0, cr_ = 0;
  int key_step_ = 0;          // 1 once the first key was written
  bool locked_out_ = false;   // a wrong key: CR stays locked until reset
  std::uint64_t hclk_hz_ = 4'000'000;  // operating point, as the board last reported it
  int range_ = 1;
  std::string last_report_;
};

}  // namespace bench
