// Reset and clock control (RCC) of the STM32L476, at 0x4002_1000 on AHB1.
//
// Register map (offset, field, bits, reset value, meaning). Registers not listed are not
// modelled: an access to them is reported as unmodelled and reads 0.
//
// 0x00 CR        reset 0x0000_0063 (system reset)
//      MSION      0     1  MSI on; hardware keeps it on while it drives SYSCLK or the running PLL
//      MSIRDY     1     1  MSI stable (read-only), 6 us after MSION or a range change
//      MSIPLLEN   2     0  MSI PLL mode: trimmed against the LSE; refused while the LSE is not ready
//      MSIRGSEL   3     0  1: range from CR.MSIRANGE, 0: from CSR.MSISRANGE; writing 0 has no effect
//      MSIRANGE   7:4   6  MSI range 0..11 (100 kHz .. 48 MHz); not while MSION=1 and MSIRDY=0
//      HSION      8     0  HSI16 on; kept on while it drives SYSCLK or the running PLL
//      HSIKERON   9     0  HSI16 kept on in Stop for peripherals (not modelled)
//      HSIRDY     10    0  HSI16 stable (read-only)
//      HSIASFS    11    0  HSI16 automatic start from Stop (not modelled)
//      HSEON      16    0  HSE on: this board has no HSE, HSERDY never rises
//      HSERDY     17    0  (read-only)
//      HSEBYP     18    0  HSE bypass
//      CSSON      19    0  clock security system (not modelled)
//      PLLON      24    0  main PLL on; cannot be cleared while the PLL drives SYSCLK
//      PLLRDY     25    0  main PLL locked (read-only), 40 us after PLLON
//      PLLSAI1ON  26 / PLLSAI1RDY 27 / PLLSAI2ON 28 / PLLSAI2RDY 29: SAI PLLs (not modelled)
// 0x04 ICSCR     reset 0x106E_0082: MSICAL 7:0 and HSICAL 23:16 are one real part's factory
//                values (read-only); MSITRIM 15:8 (0) and HSITRIM 30:24 (16) trimming (not modelled)
// 0x08 CFGR      reset 0x0000_0000
//      SW         1:0      system clock switch: 00 MSI, 01 HSI16, 10 HSE, 11 PLL
//      SWS        3:2      system clock in use (read-only); follows SW once the source is ready
//      HPRE       7:4      AHB: 0xxx /1, 1000 /2, 1001 /4, 1010 /8, 1011 /16, 1100 /64, 1101 /128,
//                          1110 /256, 1111 /512 (there is no /32)
//      PPRE1      10:8     APB1: 0xx /1, 100 /2, 101 /4, 110 /8, 111 /16
//      PPRE2      13:11    APB2: same coding
//      STOPWUCK   15       clock after Stop: 0 MSI, 1 HSI16
//      MCOSEL     26:24 / MCOPRE 30:28: clock output (not modelled)
// 0x0C PLLCFGR   reset 0x0000_1000 (written only while the PLL is off, but for the xEN bits)
//      PLLSRC     1:0      input: 00 none, 01 MSI, 10 HSI16, 11 HSE
//      PLLM       6:4      input divider PLLM+1; the divided input must be 4..16 MHz
//      PLLN       14:8     VCO multiplier 8..86; the VCO must run at 64..344 MHz
//      PLLPEN 16, PLLP 17, PLLQEN 20, PLLQ 22:21, PLLPDIV 31:27: P and Q outputs (no consumer here)
//      PLLREN     24       R output (PLLCLK) enable, needed for SYSCLK = PLL
//      PLLR       26:25    R divider 2 x (PLLR+1); PLLCLK at most 80 MHz
// 0x48 AHB1ENR   reset 0x0000_0100  FLASHEN 8 (and DMA1EN 0, DMA2EN 1, CRCEN 12, TSCEN 16)
// 0x4C AHB2ENR   reset 0x0000_0000  GPIOAEN..GPIOHEN 0..7 (and OTGFS, ADC, RNG)
// 0x50 AHB3ENR   reset 0x0000_0000  FMC, QSPI
// 0x58 APB1ENR1  reset 0x0000_0000  USART2EN 17, PWREN 28 (no RTCAPBEN on this part)
// 0x5C APB1ENR2  reset 0x0000_0000  LPUART1, SWPMI1, LPTIM2
// 0x60 APB2ENR   reset 0x0000_0000  SYSCFGEN 0, SPI1EN 12
//      The enable registers store every bit; only the clocks above gate a model.
// 0x88 CCIPR     reset 0x0000_0000  USART2SEL 3:2: 00 PCLK1, 01 SYSCLK, 10 HSI16, 11 LSE;
//                                   the other kernel clock selections are not modelled
// 0x90 BDCR      backup domain: 0 after a backup-domain reset, kept by a system reset;
//                writes need PWR_CR1.DBP (the `backup_access` input)
//      LSEON      0        LSE on; LSERDY 2 s later on a cold crystal
//      LSERDY     1        LSE stable (read-only)
//      LSEBYP     2        LSE bypass: the board has a crystal, no external clock (not modelled)
//      LSEDRV     4:3      LSE drive level (stored)
//      LSECSSON 5 / LSECSSD 6: LSE clock security (not modelled)
//      RTCSEL     9:8      RTC clock: 00 none, 01 LSE, 10 LSI, 11 HSE/32; set once per backup-domain reset
//      RTCEN      15       RTC clock enable
//      BDRST      16       backup-domain reset, held while 1
//      LSCOEN 24 / LSCOSEL 25: low-speed clock output (not modelled)
// 0x94 CSR       reset 0x0C00_0600 after power-on
//      LSION 0 / LSIRDY 1  LSI (32 kHz) on / stable
//      MSISRANGE  11:8     MSI range 4..7 used while MSIRGSEL=0; written only when MSIRGSEL=1
//      RMVF       23       write 1: clear the reset flags
//      FWRSTF 24, OBLRSTF 25, PINRSTF 26, BORRSTF 27, SFTRSTF 28, IWDGRSTF 29, WWDGRSTF 30,
//      LPWRRSTF 31: reset flags, kept until RMVF or a power-on reset
//
// Frequencies: the MSI runs at its nominal range frequency x (1 + the board's fixed
// untrimmed error), or, in PLL mode with the LSE ready, at N x 32768 Hz with N the integer
// nearest to nominal / 32768. SYSCLK, HCLK, PCLK1, PCLK2 are 0 while the core clock is
// stopped (Stop, Shutdown).
//
// Stability (reads that a skipped idle loop may make): every modelled register. Reads
// change nothing; ready flags and switch status move only with writes and with the
// oscillator, PLL and switch events.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "sim/clocks.h"
#include "sim/peripheral.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {

class Rcc : public Peripheral, public Clocks {
 public:
  Rcc(Scheduler& scheduler, Reporter& reporter);
  ~Rcc() override;
  Rcc(const Rcc&) = delete;
  Rcc& operator=(const Rcc&) = delete;

  const char* name() const override { return "RCC"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  bool stable(std::uint32_t offset, unsigned size) const override;
  std::string unchanging(std::uint32_t offset) const override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  // System reset: every register but BDCR; CSR gains the flags of the cause set last.
  void reset() override;

  // Clocks
  std::uint64_t sysclk_hz() const override;
  std::uint64_t hclk_hz() const override;
  std::uint64_t pclk1_hz() const override;
  std::uint64_t pclk2_hz() const override;
  std::uint64_t usart2_kernel_hz() const override;
  bool lse_ready() const override;
  bool rtc_clock_running() const override;

  std::uint64_t msi_hz() const;      // 0 while the MSI is off
  bool msi_pll_mode() const;         // MSIPLLEN with the LSE ready
  const char* sysclk_source() const;  // "MSI", "HSI16", "HSE" or "PLL" (CFGR.SWS)

  // Bus clock gates.
  bool gpio_clock_on(int port) const;  // 0 = GPIOA .. 7 = GPIOH
  bool pwr_clock_on() const;
  bool usart2_clock_on() const;
  bool spi1_clock_on() const;
  bool syscfg_clock_on() const;
  bool flash_clock_on() const;

  // The board's fixed untrimmed MSI error, in parts per million (default +4500).
  void set_msi_error_ppm(int ppm);
  // Cause of the next reset(): "power-on", "pin", "software" or "shutdown-wakeup".
  // Throws std::invalid_argument for anything else.
  void set_reset_cause(std::string_view cause);
  // Supply switched on. `lse_running`: the backup domain kept its supply and the LSE
  // oscillates: BDCR is kept with LSERDY set, or, for a domain this model never saw (LSEON
  // clear), it is as the firmware's RTC set-up leaves it: LSE on and ready, RTC on the LSE
  // and enabled. Otherwise the backup domain starts cold (BDCR 0). Does not call
  // on_backup_domain_reset: the board resets its own parts.
  void power_on_reset(bool lse_running);
  // Stop 0/1/2: PLL and HSI16 off, core clock stopped. The LSE, LSI and register values stay.
  void enter_stop();
  // Wake-up from Stop: SYSCLK = MSI at its range before Stop (HSI16 when STOPWUCK=1),
  // PLL off; the LSE and the MSI PLL mode are kept.
  void exit_stop();
  // Shutdown (or supply cut): everything but the backup domain stops until the next reset.
  void enter_shutdown();

  // Inputs and outputs wired by the board.
  std::function<bool()> backup_access;          // PWR_CR1.DBP; unset means no access
  std::function<void()> on_backup_domain_reset;  // BDRST set: reset the RTC and backup registers

 private:
  struct Outputs {
    std::uint64_t sysclk, hclk, pclk1, pclk2, usart2;
    bool lse, rtc;
    bool operator==(const Outputs&) const = default;
  };
  struct Tagged {
    std::uint32_t mask;
    const char* name;
  };

  std::uint32_t read_reg(std::uint32_t offset) const;
  void write_reg(std::uint32_t offset, std::uint32_t value);
  void write_cr(std::uint32_t v);
  void tell_msi_range_unused(unsigned range);
  void write_icscr(std::uint32_t v);
  void write_cfgr(std::uint32_t v);
  void write_pllcfgr(std::uint32_t v);
  void write_bdcr(std::uint32_t v);
  void write_csr(std::uint32_t v);

  void reset_core_domain(std::uint32_t reset_flags);
  void cancel_core_timers();
  void start_oscillators(std::uint32_t old_cr, std::uint32_t old_csr);
  void start_pll();
  void stop_lse();
  void update();

  bool msi_in_use() const;
  bool hsi_in_use() const;
  bool source_ready(unsigned sw) const;
  const char* not_ready_reason(unsigned sw) const;
  std::uint64_t pll_input_hz(bool nominal) const;
  std::uint64_t pllclk_hz() const;
  Outputs outputs() const;
  void report_tagged(const char* reg, std::uint32_t old, std::uint32_t now, std::initializer_list<Tagged> fields);

  Scheduler& sched_;
  Reporter& reporter_;

  std::uint32_t cr_ = 0, icscr_ = 0, cfgr_ = 0, pllcfgr_ = 0;
  std::uint32_t ahb1enr_ = 0, ahb2enr_ = 0, ahb3enr_ = 0, apb1enr1_ = 0, apb1enr2_ = 0, apb2enr_ = 0;
  std::uint32_t ccipr_ = 0, bdcr_ = 0, csr_ = 0;

  bool core_stopped_ = false;  // Stop or Shutdown: no SYSCLK
  int msi_error_ppm_ = 4500;
  std::uint32_t next_reset_flags_;  // CSR flags the next reset() adds
  bool next_reset_is_power_reset_ = false;
  bool msi_range_unused_told_ = false;  // since the last reset

  Scheduler::EventId msi_timer_ = 0, hsi_timer_ = 0, pll_timer_ = 0, lsi_timer_ = 0, lse_timer_ = 0;
  Outputs last_{};
};

}  // namespace bench
