// The exception controller of the Cortex-M4: NVIC (82 device interrupts, 4 priority bits)
// and the exception-related part of the system control block. It keeps which exceptions
// are enabled, pending and active, and decides which one the core takes next; the core
// (Cpu) performs entry and return.
//
// Register map (offsets from 0xE000_E000; 4 implemented priority bits, [7:4]):
//   0x004 ICTR   INTLINESNUM 3:0 = 2 (up to 96 lines), RO
//   0x100 ISER0-2  SETENA, write 1 enables IRQ 32k+b, reads enables        reset 0
//   0x180 ICER0-2  CLRENA, write 1 disables, reads enables                 reset 0
//   0x200 ISPR0-2  SETPEND, write 1 pends, reads pending                   reset 0
//   0x280 ICPR0-2  CLRPEND, write 1 un-pends (a line still high re-pends)  reset 0
//   0x300 IABR0-2  ACTIVE, RO                                              reset 0
//   0x400 IPR0-81  one byte per IRQ, byte accessible, bits 7:4             reset 0
//   0xD04 ICSR   VECTACTIVE 8:0, RETTOBASE 11, VECTPENDING 20:12, ISRPENDING 22,
//                PENDSTCLR 25 (W), PENDSTSET 26, PENDSVCLR 27 (W), PENDSVSET 28, NMIPENDSET 31
//   0xD0C AIRCR  VECTKEY 31:16 (write 0x05FA, reads 0xFA05), PRIGROUP 10:8,
//                SYSRESETREQ 2 (W), VECTCLRACTIVE 1, VECTRESET 0               reset 0xFA05_0000
//   0xD18 SHPR1  PRI_4 MemManage, PRI_5 BusFault, PRI_6 UsageFault (byte each)  reset 0
//   0xD1C SHPR2  PRI_11 SVCall [31:24]                                          reset 0
//   0xD20 SHPR3  PRI_12 DebugMonitor, PRI_14 PendSV [23:16], PRI_15 SysTick [31:24]
//   0xD24 SHCSR  MEMFAULTACT 0, BUSFAULTACT 1, USGFAULTACT 3, SVCALLACT 7, MONITORACT 8,
//                PENDSVACT 10, SYSTICKACT 11, USGFAULTPENDED 12, MEMFAULTPENDED 13,
//                BUSFAULTPENDED 14, SVCALLPENDED 15, MEMFAULTENA 16, BUSFAULTENA 17,
//                USGFAULTENA 18                                                 reset 0
//   0xF00 STIR   INTID 8:0, write pends IRQ INTID
//
// Stability (reads that a skipped idle loop may make): every register. Reads change
// nothing, and the state behind them moves only with writes, interrupt lines (raised by
// device events or accesses) and exception entry and return, none of which happens
// inside a skipped pass.
#pragma once
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>

namespace bench {

namespace exc {
constexpr int kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6, kSvCall = 11,
              kDebugMonitor = 12, kPendSv = 14, kSysTick = 15, kFirstIrq = 16;
constexpr int kIrqCount = 82;
constexpr int kCount = kFirstIrq + kIrqCount;  // 98 vectors
constexpr int kThreadPriority = 256;             // execution priority with nothing active
}  // namespace exc

class Nvic {
 public:
  Nvic() { reset(); }

  void reset();
  // `offset` from 0xE000_E000; true if the register is one of ours.
  static bool owns(std::uint32_t offset);
  std::uint32_t read(std::uint32_t offset, unsigned size);
  void write(std::uint32_t offset, std::uint32_t value, unsigned size);
  bool stable(std::uint32_t /*offset*/, unsigned /*size*/) const { return true; }

  // Device interrupt line: high pends the interrupt (again after its handler returns, if
  // still high); a pulse leaves it pending once.
  void set_irq_level(int irq, bool level);
  void set_pending(int exception);
  void clear_pending(int exception);
  bool pending(int exception) const { return pending_[exception]; }
  bool active(int exception) const { return active_[exception]; }
  bool enabled(int exception) const;
  // Fault handlers with their SHCSR enable bit set take their own faults; others escalate.
  bool fault_handler_enabled(int exception) const { return enabled(exception); }

  // Priority of an exception (-3..-1 fixed, else the 8-bit field) and its group (pre-emption)
  // part under the current PRIGROUP.
  int priority(int exception) const;
  int group_priority(int exception) const { return group_of(priority(exception)); }
  int group_of(int priority) const { return priority < 0 ? priority : priority & group_mask_; }
  unsigned prigroup() const { return prigroup_; }

  // The pending, enabled exception the core takes next (highest priority, then lowest
  // number), or 0 if none.
  int highest_pending() const;
  // Priority the core runs at: the highest group priority among active exceptions, or
  // 256 in thread mode with none active; then lowered by the masks (BASEPRI is its raw value).
  int execution_priority(bool primask, bool faultmask, std::uint8_t basepri) const;
  int active_priority() const { return execution_priority(false, false, 0); }
  int active_count() const { return static_cast<int>(active_.count()); }

  // Called by the core on entry and return. `current` is the exception now running (IPSR).
  void activate(int exception);
  void deactivate(int exception);
  void set_current(int exception) { current_ = exception; }
  int current() const { return current_; }

  // Pending, enable, priority or grouping changed: the core may have to take an exception.
  std::function<void()> on_change;
  // AIRCR written with the key and SYSRESETREQ.
  std::function<void()> on_reset_request;

 private:
  void changed() {
    if (on_change) on_change();
  }
  std::uint32_t shcsr() const;

  std::bitset<exc::kCount> enabled_irq_, pending_, active_, level_;
  std::array<std::uint8_t, exc::kCount> priority_{};  // system handlers 4..15 and IRQs
  unsigned prigroup_ = 0;
  int group_mask_ = 0xFF;
  std::uint32_t shcsr_enables_ = 0;  // bits 18:16
  int current_ = 0;
};

}  // namespace bench
