// The clock frequencies that the reset and clock controller hands out, as the other
// models and the processor see them. Implemented by the RCC model; tests use a fake.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace bench {

class Clocks {
 public:
  virtual ~Clocks() = default;
  virtual std::uint64_t sysclk_hz() const = 0;
  // Processor clock; 0 while the core clock is stopped (Stop modes, Shutdown).
  virtual std::uint64_t hclk_hz() const = 0;
  virtual std::uint64_t pclk1_hz() const = 0;  // APB1: PWR, RTC interface, USART2
  virtual std::uint64_t pclk2_hz() const = 0;  // APB2: SYSCFG, EXTI, SPI1
  virtual std::uint64_t usart2_kernel_hz() const = 0;
  // LSE oscillating and reported ready.
  virtual bool lse_ready() const = 0;
  // The RTC kernel clock runs: RTCEN set with the LSE selected and ready (32768 Hz).
  virtual bool rtc_clock_running() const = 0;

  // Called after any change of a frequency above (clock switch, prescaler, MSI range,
  // PLL, Stop entry and exit, LSE start).
  void subscribe(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

 protected:
  void notify() {
    for (auto& l : listeners_) l();
  }

 private:
  std::vector<std::function<void()>> listeners_;
};

// A fixed set of clocks for model tests.
class FixedClocks : public Clocks {
 public:
  std::uint64_t sysclk = 4'000'000, hclk = 4'000'000, pclk1 = 4'000'000, pclk2 = 4'000'000, usart2 = 4'000'000;
  bool lse = true, rtc = true;
  std::uint64_t sysclk_hz() const override { return sysclk; }
  std::uint64_t hclk_hz() const override { return hclk; }
  std::uint64_t pclk1_hz() const override { return pclk1; }
  std::uint64_t pclk2_hz() const override { return pclk2; }
  std::uint64_t usart2_kernel_hz() const override { return usart2; }
  bool lse_ready() const override { return lse; }
  bool rtc_clock_running() const override { return rtc; }
  void changed() { notify(); }
};

}  // namespace bench
