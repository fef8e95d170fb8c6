/*
 * Works out, from the register state of the simulated chip, whether a sleep, a handler or an idle
 * loop can still end, and issues a notice when nothing can. Register writes come first: they leave
 * behind where a low-power mode was chosen and a wake-up armed, and the next sleep entry consumes
 * and clears those marks. The sleep checks collect the reasons why each candidate source fails,
 * and one source without a reason is enough to stay silent. Notices pass through one filter that
 * lets each id and key out once until a reset, while an endless wait is first parked on the
 * scheduler. The reset also takes new baselines of the wake-up bits.
 */
#include "board/progress_watch.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "cpu/cpu.h"
#include "mcu/exti.h"
#include "mcu/pwr.h"
#include "mcu/rcc.h"
#include "mcu/rtc.h"
#include "mcu/syscfg.h"
#include "sim/bus.h"
#include "sim/hex.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {

namespace {

// Register offsets and bits read here (the models' maps have them in full).
constexpr std::uint32_t kImr1 = 0x00, kRtsr1 = 0x08, kFtsr1 = 0x0C, kPr1 = 0x14, kBank2 = 0x20;
constexpr std::uint32_t kRtcCr = 0x08, kRtcIsr = 0x0C;
// WUTE and WUTF are both bit 10 but of different registers: the first is tested in RTC_CR, the
// second in RTC_ISR.
constexpr std::uint32_t kWute = 1u << 10, kWutie = 1u << 14, kWutf = 1u << 10;
constexpr std::uint32_t kPwrCr1 = 0x00, kPwrCr3 = 0x08;
constexpr int kRtcWakeupLine = 20;
constexpr std::uint16_t kBranchToSelf = 0xE7FE;  // B . : the default handler's endless loop

// The interrupts of the blocks this board models, by NVIC number.
std::string irq_name(int irq) {
  switch (irq) {
    case 1: return "PVD_PVM";
    case 2: return "TAMP_STAMP";
    case 3: return "RTC_WKUP";
    case 4: return "FLASH";
    case 5: return "RCC";
    case 6: case 7: case 8: case 9: case 10: return "EXTI" + std::to_string(irq - 6);
    case 23: return "EXTI9_5";
    case 35: return "SPI1";
    case 38: return "USART2";
    case 40: return "EXTI15_10";
    case 41: return "RTC_Alarm";
    case 64: return "COMP";
  }
  return "IRQ" + std::to_string(irq);
}

std::string exception_label(int e) {
  // Interrupts follow the system exceptions in the numbering, so exception 19 is IRQ 3 and reads
  // "RTC_WKUP (IRQ 3)".
  if (e >= exc::kFirstIrq) return irq_name(e - exc::kFirstIrq) + " (IRQ " + std::to_string(e - exc::kFirstIrq) + ")";
  switch (e) {
    case exc::kSvCall: return "SVCall (exception 11)";
    case exc::kPendSv: return "PendSV (exception 14)";
    case exc::kSysTick: return "SysTick (exception 15)";
  }
  return "exception " + std::to_string(e);
}

const char* lpms_name(int lpms) {
  static const char* const names[] = {"Stop 0", "Stop 1", "Stop 2", "Standby"};
  // Values 0 to 3 index the table and everything from 4 up is Shutdown; the argument must not be
  // negative.
  return lpms < 4 ? names[lpms] : "Shutdown";
}

bool configurable(int line) { return (line <= 22 && line != 17) || (line >= 35 && line <= 38); }

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

}  // namespace

void ProgressWatch::reset() {
  pending_key_.clear();
  // A wait already scheduled for telling is not cancelled; its callback finds a different
  // generation and does nothing.
  ++generation_;
  stuck_at_ = 0;
  last_exception_ = 0;
  reentries_ = 0;
  told_.clear();
  b_.bus.forget_told();
  mode_written_at_.clear();
  wakeup_armed_at_.clear();
  // The RTC lives through the reset: a timer left running is not one armed afresh.
  wute_ = b_.rtc.read(kRtcCr, 4) & kWute;
  // Taken from the model for the same reason as WUTE: a bit that is already set must not look like
  // a 0 to 1 change at the next write.
  eiwul_ = b_.pwr.internal_wakeup_enabled();
}

std::string ProgressWatch::place() const {
  const std::uint32_t pc = b_.cpu.current_pc();
  return place_of ? place_of(pc) : hex(pc);
}

// Must run after the write has reached the model, because the enable bits are read back from there
// and compared with their last seen values.
void ProgressWatch::register_written(std::uint32_t addr) {
  if (!pwr_base_) {  // the board maps its blocks after it makes the watch
    pwr_base_ = b_.bus.base_of(b_.pwr);
    rtc_base_ = b_.bus.base_of(b_.rtc);
  }
  // A byte or halfword write inside a watched register counts as a write to that register.
  const std::uint32_t word = addr & ~3u;
  if (word == pwr_base_ + kPwrCr1) {
    mode_written_at_ = place();
  } else if (word == pwr_base_ + kPwrCr3) {
    const bool eiwul = b_.pwr.internal_wakeup_enabled();
    // Just the change from 0 to 1 counts as arming, so rewriting PWR_CR3 with the bit already set
    // leaves the earlier place alone. The last seen value is also updated when the bit is cleared,
    // so switching it off and on again arms afresh.
    if (eiwul && !eiwul_) {
      wakeup_armed_at_ = place();
      wakeup_armed_what_ = "the internal wake-up line enabled (PWR_CR3.EIWUL=1)";
    }
    eiwul_ = eiwul;
  } else if (word == rtc_base_ + kRtcCr) {
    const bool wute = b_.rtc.read(kRtcCr, 4) & kWute;
    if (wute && !wute_) {
      wakeup_armed_at_ = place();
      wakeup_armed_what_ = "the RTC wake-up timer started (RTC_CR.WUTE=1)";
    }
    wute_ = wute;
  }
}

// The firmware chose a low-power mode and armed its wake-up since the last entry, then
// entered Sleep: SLEEPDEEP was left 0. (A Sleep with LPMS left at a Stop value from an
// earlier Stop, with nothing chosen since, is the ordinary wait of a low-power loop.)
void ProgressWatch::sleep_meant_deep() {
  // The two place strings double as flags: both must have been filled since the last low-power
  // entry, or this Sleep is taken as an ordinary wait.
  if (mode_written_at_.empty() || wakeup_armed_at_.empty()) return;
  const std::uint32_t cr1 = b_.pwr.read(kPwrCr1, 4);
  const int lpms = b_.pwr.lpms();
  const std::string mode = lpms_name(lpms);
  tell("sleep.deep-sleep-not-set", "",
       "Sleep entered where " + mode + " was set up: since the last low-power entry PWR_CR1 was written at " +
           mode_written_at_ + " (now " + hex(cr1) + ", LPMS=" + std::to_string(lpms) + ": " + mode + ") and " +
           wakeup_armed_what_ + " at " + wakeup_armed_at_ +
           ", but SCB_SCR.SLEEPDEEP=0 at this WFI, so the core only sleeps: the chip draws milliamperes instead "
           "of microamperes, and any interrupt (the tick) ends it");
}

void ProgressWatch::tell(const char* id, const std::string& key, const std::string& text) {
  // insert() reports true for a new entry only, so a repeat is dropped. The string is the id, "@"
  // and the key, for example "irq.no-handler@19"; idle_loop() builds the same form to look a wait
  // up, so the two must stay alike.
  if (told_.insert(std::string(id) + "@" + key).second) b_.reporter.notice(id, text);
}

bool ProgressWatch::irq_can_preempt(int irq) const {
  const Nvic& nvic = b_.cpu.nvic();
  const bool faultmask = b_.cpu.reg(Cpu::Reg::Faultmask) & 1;
  const auto basepri = static_cast<std::uint8_t>(b_.cpu.reg(Cpu::Reg::Basepri));
  // A lower number is more urgent and the comparison is strict: an interrupt of the same group
  // priority as the running code cannot pre-empt it. PRIMASK is not consulted, since on this core
  // a WFI still wakes for an interrupt that PRIMASK alone holds back.
  return nvic.group_priority(exc::kFirstIrq + irq) < nvic.execution_priority(false, faultmask, basepri);
}

std::string ProgressWatch::rtc_wakeup_lacks() const {
  const std::uint32_t cr = b_.rtc.read(kRtcCr, 4), isr = b_.rtc.read(kRtcIsr, 4);
  std::vector<std::string> lacks;
  if (!(cr & kWute)) lacks.push_back("the wake-up timer is off (RTC_CR.WUTE=0)");
  if (!(cr & kWutie)) lacks.push_back("its interrupt is off (RTC_CR.WUTIE=0)");
  // The clock is mentioned only with the timer on; with it off, the first reason already covers
  // the case.
  if ((cr & kWute) && !b_.rcc.rtc_clock_running()) lacks.push_back("the RTC clock is not running");
  if (isr & kWutf)
    lacks.push_back("RTC_ISR.WUTF is still set from an earlier period: the wake-up signal stays high and no new "
                    "wake-up edge can come");
  return join(lacks, ", ");
}

// Gathers all obstacles rather than stopping at the first, so the notice lists everything to be
// set. The empty string is the answer that the line can wake the core, and the callers test for
// it.
std::string ProgressWatch::exti_line_lacks(int line) const {
  Exti& exti = b_.exti;
  const int irq = Exti::irq_of_line(line);
  const std::uint32_t bank = line >= 32 ? kBank2 : 0;
  const std::uint32_t bit = 1u << (line % 32);
  const std::string reg = line >= 32 ? "2" : "1";
  const std::string n = std::to_string(line % 32);
  std::vector<std::string> lacks;
  if (!(exti.read(bank + kImr1, 4) & bit)) lacks.push_back("masked (EXTI_IMR" + reg + ".IM" + n + "=0)");
  const bool rising = exti.read(bank + kRtsr1, 4) & bit, falling = exti.read(bank + kFtsr1, 4) & bit;
  if (configurable(line) && !rising && !falling)
    lacks.push_back("no edge selected (EXTI_RTSR" + reg + " and EXTI_FTSR" + reg + " bit " + n + " both 0)");
  if (irq < 0) {
    lacks.push_back("it has no interrupt");
  } else {
    // Priority is weighed only for an enabled interrupt, so one that is disabled gives a single
    // reason.
    if (!b_.cpu.nvic().enabled(exc::kFirstIrq + irq))
      lacks.push_back("its interrupt " + irq_name(irq) + " (IRQ " + std::to_string(irq) + ") is disabled in the NVIC");
    else if (!irq_can_preempt(irq))
      lacks.push_back("its interrupt " + irq_name(irq) + " cannot pre-empt the priority the core runs at");
  }
  if (line == kRtcWakeupLine) {
    // With neither edge selected the general check above has already given its reason, so this
    // covers falling alone.
    if (!rising && falling)
      lacks.push_back("it takes the falling edge only, and the RTC's wake-up signal rises at each period");
    if (const std::string rtc = rtc_wakeup_lacks(); !rtc.empty()) lacks.push_back(rtc);
  } else if (line < 16) {
    // The board drives two of the pins an EXTI line can follow: the button and the
    // transceiver's IRQ output (low when it asserts).
    const char port = static_cast<char>('A' + b_.syscfg.exti_port(line));
    const bool button = port == 'C' && line == 13, radio_irq = port == 'B' && line == 0;
    // For the button either edge will do: a press takes PC13 low and the release lets it return
    // high.
    if (!button && !radio_irq)
      lacks.push_back(std::string("it follows P") + port + std::to_string(line) + ", which nothing on the board drives");
    if (radio_irq && !falling) lacks.push_back("the transceiver's IRQ falls when it asserts, and the falling edge is off");
    // An unset callback counts as no exchange under way, so the radio line then cannot be a
    // wake-up source.
    if (radio_irq && !(radio_busy && radio_busy()))
      lacks.push_back("the transceiver has no exchange under way that could raise its IRQ");
  } else if (line != kRtcWakeupLine) {
    // This keeps the reason list non-empty, so such a line is never accepted as able to end a
    // sleep.
    lacks.push_back("its source is not modelled");
  }
  return join(lacks, ", ");
}

void ProgressWatch::sleep_entered(ChipMode mode) {
  // Has to come before the two clears below, which erase the places it reads and start the record
  // for the next entry.
  if (mode == ChipMode::Sleep) sleep_meant_deep();
  mode_written_at_.clear();
  wakeup_armed_at_.clear();
  // A line the firmware seems to have meant as a wake-up: anything of it set up.
  auto meant = [this](int line) {
    const std::uint32_t bank = line >= 32 ? kBank2 : 0, bit = 1u << (line % 32);
    const int irq = Exti::irq_of_line(line);
    const bool rtc = line == kRtcWakeupLine && (b_.rtc.read(kRtcCr, 4) & kWute);
    return rtc || (configurable(line) && ((b_.exti.read(bank + kImr1, 4) & bit) || (b_.exti.read(bank + kRtsr1, 4) & bit) ||
                                          (b_.exti.read(bank + kFtsr1, 4) & bit))) ||
           (irq >= 0 && line < 23 && configurable(line) && b_.cpu.nvic().enabled(exc::kFirstIrq + irq));
  };
  std::vector<std::string> why;
  // Returns true at the first line that lacks nothing. Otherwise it has filled the reason list,
  // but just with lines that look meant as a wake-up, so untouched lines do not crowd the notice.
  // The list is therefore of use only after a false result.
  auto exti_sources = [&](auto&& wanted) {
    for (int line = 0; line < Exti::kLines; ++line) {
      if (!configurable(line) || !wanted(line)) continue;
      const std::string lacks = exti_line_lacks(line);
      if (lacks.empty()) return true;
      if (meant(line)) {
        const std::string what = line == kRtcWakeupLine ? " (RTC wake-up)"
                                 : line < 16 ? " (P" + std::string(1, static_cast<char>('A' + b_.syscfg.exti_port(line))) +
                                                   std::to_string(line) + ")"
                                             : "";
        why.push_back("EXTI line " + std::to_string(line) + what + ": " + lacks);
      }
    }
    return false;
  };

  // EXTI lines are not searched for Shutdown: the RTC timer has to reach the chip through the
  // internal wake-up line, so both parts must be in order.
  if (mode == ChipMode::Shutdown) {
    std::vector<std::string> lacks;
    if (!b_.pwr.internal_wakeup_enabled()) lacks.push_back("the internal wake-up line is off (PWR_CR3.EIWUL=0)");
    if (const std::string rtc = rtc_wakeup_lacks(); !rtc.empty()) lacks.push_back("RTC: " + rtc);
    if (lacks.empty()) return;
    tell("shutdown.no-wakeup-source", "",
         "Shutdown entered with nothing that can end it (no wake-up pin is wired on this board): " + join(lacks, "; ") +
             ". Only a reset or a power cut starts the chip again");
    return;
  }
  if (mode == ChipMode::Sleep) {
    const Nvic& nvic = b_.cpu.nvic();
    const int systick_group = nvic.group_priority(exc::kSysTick);
    const bool faultmask = b_.cpu.reg(Cpu::Reg::Faultmask) & 1;
    const auto basepri = static_cast<std::uint8_t>(b_.cpu.reg(Cpu::Reg::Basepri));
    // A SysTick interrupt that can pre-empt will end the Sleep by itself, so nothing further needs
    // checking.
    if (b_.cpu.systick().interrupt_enabled() && systick_group < nvic.execution_priority(false, faultmask, basepri)) return;
    for (int irq = 0; irq < exc::kIrqCount; ++irq) {
      if (!nvic.enabled(exc::kFirstIrq + irq) || !irq_can_preempt(irq)) continue;
      bool fed_by_exti = false;
      for (int line = 0; line < Exti::kLines; ++line) fed_by_exti = fed_by_exti || Exti::irq_of_line(line) == irq;
      if (!fed_by_exti) return;  // a peripheral's own interrupt: it may come
    }
    if (exti_sources([](int) { return true; })) return;
    if (why.empty()) why.push_back("no interrupt is enabled in the NVIC, and SysTick's is off (SYST_CSR.TICKINT=0)");
    tell("sleep.no-wakeup-source", "",
         "Sleep entered with no interrupt that can end it: " + join(why, "; ") + ". Only a reset ends it");
    return;
  }
  // In Stop, a peripheral's own enabled interrupt does not count as it does in Sleep; a usable
  // EXTI line is required.
  if (exti_sources([](int) { return true; })) return;
  if (why.empty()) why.push_back("no EXTI line is set up to wake the core (unmasked, with an edge, its interrupt enabled in the NVIC)");
  const char* name = mode == ChipMode::Stop0 ? "Stop 0" : mode == ChipMode::Stop1 ? "Stop 1" : "Stop 2";
  tell("stop.no-wakeup-source", "",
       std::string(name) + " entered with nothing that can end it: " + join(why, "; ") +
           ". Only a reset or a power cut ends it");
}

std::string ProgressWatch::irq_flag(int irq) const {
  std::vector<std::string> flags;
  // Joins both pending registers so that bit n stands for line n: bit 3 of the second bank becomes
  // bit 35.
  const std::uint64_t pr = b_.exti.read(kPr1, 4) | (std::uint64_t{b_.exti.read(kBank2 + kPr1, 4)} << 32);
  // Lines can share an interrupt, as 5 to 9 do, so more than one flag may be named.
  for (int line = 0; line < Exti::kLines; ++line)
    if (Exti::irq_of_line(line) == irq && ((pr >> line) & 1))
      flags.push_back("EXTI_PR" + std::string(line >= 32 ? "2" : "1") + ".PIF" + std::to_string(line % 32) +
                      (line == kRtcWakeupLine ? " (the RTC wake-up line)" : ""));
  if (flags.empty()) return "the request of " + irq_name(irq) + " stays up (a flag whose interrupt is enabled)";
  return join(flags, " and ");
}

void ProgressWatch::exception_entered(int e, std::uint32_t handler) {
  // Numbers below SVCall are the NMI and the faults.
  if (e < exc::kSvCall) return;  // faults are told where they are taken
  std::uint16_t first = 0;
  try {
    // Bit 0 of a vector marks Thumb state and is not part of the address. If the address cannot be
    // read, the opcode stays 0, which does not match the branch, and the symbol comparison alone
    // decides.
    b_.cpu.read_mem(handler & ~1u, &first, 2);
  } catch (const std::out_of_range&) {
  }
  // The handlers the start-up code leaves out are weak aliases of one default handler:
  // name that one, not whichever alias the symbol table gives first.
  const ElfImage* image = b_.cpu.image();
  const Symbol* fallback = image ? image->find("Default_Handler") : nullptr;
  const bool is_default = fallback && (fallback->address & ~1u) == (handler & ~1u);
  const std::string symbol = is_default ? "Default_Handler" : b_.cpu.symbol_for(handler & ~1u);
  if (first == kBranchToSelf || is_default) {
    // Remembered so that idle_loop() does not report the same endless loop again as a wait.
    stuck_at_ = handler & ~1u;
    tell("irq.no-handler", std::to_string(e),
         exception_label(e) + " was taken, but its vector leads to " + (symbol.empty() ? hex(handler) : symbol) +
             ", an endless loop: the interrupt is enabled and the firmware has no handler for it. The core stays "
             "there for good; only interrupts of higher priority still run");
    return;
  }
  // A different exception starts the count again, as does the thread running.
  if (e != last_exception_) {
    last_exception_ = e;
    reentries_ = 0;
  }
  // Testing for equality makes the notice fall on exactly the 1000th entry. SVCall, PendSV and
  // SysTick are counted but not told, having no request flag to name.
  if (++reentries_ != kReentries || e < exc::kFirstIrq) return;
  tell("irq.never-ends", std::to_string(e),
       exception_label(e) + " entered " + std::to_string(kReentries) + " times in a row without the thread running: " +
           irq_flag(e - exc::kFirstIrq) +
           " is never cleared, so the interrupt is pending again as soon as its handler returns");
}

void ProgressWatch::idle_loop(std::uint32_t head, std::uint32_t polled) {
  if (stuck_at_ && head >= stuck_at_ && head < stuck_at_ + 4) return;  // told as an interrupt with no handler
  // One wait is held at a time, and a loop already told is not scheduled again.
  if (!pending_key_.empty() || told_.count("wait.never-ends@" + hex(head))) return;
  // With no polled address, or one whose register may still change, the decision falls to the
  // scheduler check below.
  if (polled) {
    const std::string reason = polled_reason(polled);
    if (!reason.empty())
      return wait_seen(head, "a loop polls " + hex(polled) + " and nothing can change it: " + reason +
                                 (reason.find("never ends") == std::string::npos ? "; the wait never ends" : ""));
  }
  if (b_.scheduler.next_deadline() == kNever)
    wait_seen(head, "a loop waits while nothing is scheduled on the board: no event and no interrupt can end it");
}

// Why the register a loop polls cannot change: the bus's models, or SysTick's CSR.
std::string ProgressWatch::polled_reason(std::uint32_t addr) const {
  constexpr std::uint32_t kSysTickCsr = 0xE000'E010;
  // The 16 bytes of SysTick registers belong to the core, so the processor model answers for them,
  // by offset: 0xE000E018 is asked about as 8.
  if (addr >= kSysTickCsr && addr < kSysTickCsr + 0x10) return b_.cpu.systick().unchanging(addr - kSysTickCsr);
  return b_.bus.unchanging(addr);
}

void ProgressWatch::wait_seen(std::uint32_t head, std::string text) {
  pending_key_ = hex(head);
  pending_text_ = std::move(text);
  const std::uint64_t generation = ++generation_;
  // Rounds down and adds one, so the time is strictly later than now: a wait seen at 3.2 ms is
  // told at 4 ms, and one seen at exactly 4 ms at 5 ms.
  b_.scheduler.at((b_.scheduler.now() / kMs + 1) * kMs, [this, generation] {
    if (generation != generation_ || pending_key_.empty()) return;  // a reset came between
    tell("wait.never-ends", pending_key_, pending_text_);
    // Frees the slot, so that idle_loop() can take up a wait in another loop.
    pending_key_.clear();
  });
}

}  // namespace bench
