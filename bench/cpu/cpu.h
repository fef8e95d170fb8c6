// The Cortex-M4F core of the STM32L476: Unicorn executes the instructions; this class adds
// what Unicorn leaves out: the memory map, virtual time, the exception model (NVIC
// priorities, entry, return, nesting, tail-chaining, faults), SysTick, the system control
// block and WFI.
//
// Time: every instruction takes one HCLK cycle. Instructions are counted per translated
// block (counts cached), virtual time advances with them, and emulation stops at the next
// scheduler deadline (at a block boundary, so by at most one block late) for the caller to
// run the due events.
//
// Contract with the machine:
//   for (;;) switch (cpu.run_until(t)) {
//     case Stop::Deadline:   scheduler.run_due(); break;   // or t reached
//     case Stop::Wfi:        pick Sleep/Stop from cpu.sleepdeep() and PWR, advance time
//                            until cpu.wakeup_pending() (or a wake-up source), then cpu.resume();
//     case Stop::Reset:      the firmware asked for a system reset (on_reset_request already ran)
//     case Stop::Lockup:     the core is locked up until reset(); the run is over
//     case Stop::Breakpoint: a function called with call() returned
//     case Stop::Debug:      halted for an attached debugger (see DebugPort)
//   }
#pragma once
#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "cpu/debug_port.h"
#include "cpu/elf_image.h"
#include "cpu/execution_observer.h"
#include "cpu/idle_loop.h"
#include "cpu/memory_map.h"
#include "cpu/nvic.h"
#include "cpu/scb.h"
#include "cpu/systick.h"
#include "sim/bus.h"
#include "sim/clocks.h"
#include "sim/irq.h"
#include "sim/report.h"
#include "sim/scheduler.h"

namespace bench {

class Cpu : public IrqSink, public DebugPort {
 public:
  enum class Stop { Deadline, Wfi, Reset, Lockup, Breakpoint, Debug };
  using Reg = CoreReg;

  Cpu(Scheduler& scheduler, Bus& bus, Clocks& clocks, Reporter& reporter);
  ~Cpu() override;
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // Programs flash with the image (the rest erased to 0xFF), clears SRAM, then reset().
  void load(const ElfImage& image);
  // System reset: core registers, NVIC, SCB and SysTick to their reset values; SP and PC
  // from the vector table at address 0. Memory is kept.
  void reset();

  // Runs until virtual time reaches `t` or the next scheduler deadline, or another stop.
  Stop run_until(Picos t);
  // Wakes the core halted by WFI (or sleep-on-exit); it takes any pending exception next.
  void resume() { sleeping_ = false; }
  bool sleeping() const { return sleeping_; }
  // Undoes the WFI the core halted on (not a sleep-on-exit): the core takes the pending
  // exception first and executes the WFI again on its return. For an interrupt that came
  // before the WFI in the block that ended with it. False when the halt was no WFI.
  bool retry_wfi();
  bool locked_up() const { return lockup_; }
  // The first fault or lock-up of the core's life, as reported; kept over resets.
  const std::string& first_fault() const { return first_fault_; }
  bool sleepdeep() const { return scb_.sleepdeep(); }
  // An enabled, pending exception that would pre-empt the current execution priority if
  // PRIMASK were clear: the condition that ends WFI.
  bool wakeup_pending() const;

  void set_irq_level(int irq, bool level) override;

  std::uint32_t reg(Reg r) const;
  void set_reg(Reg r, std::uint32_t value);
  std::uint32_t pc() const { return reg(Reg::Pc); }
  // The PC to report: during a device access (Bus or system control space callback) the
  // instruction making it, found by decoding the current block; otherwise pc().
  std::uint32_t current_pc() const;
  int current_exception() const { return nvic_.current(); }
  std::string register_dump() const;

  // Flash and SRAM only (no side effects); throw std::out_of_range elsewhere. Writing
  // flash works as a programmer would.
  void read_mem(std::uint32_t addr, void* out, std::size_t n) const;
  void write_mem(std::uint32_t addr, const void* data, std::size_t n);
  // SRAM1 and SRAM2 all zero (as after the supply was off).
  void clear_sram();
  std::uint32_t read_u32(std::uint32_t addr) const;
  // A variable of the image: its value (symbol size 1, 2 or 4) or its bytes.
  std::uint32_t read_symbol(const std::string& name) const;
  std::vector<std::uint8_t> read_symbol_bytes(const std::string& name) const;
  std::string symbol_for(std::uint32_t addr) const;
  const ElfImage* image() const { return image_ ? &*image_ : nullptr; }

  // Runs a function of the image by name, as a debugger does: r0-r3 = args, returns r0.
  // Time, peripherals and interrupts keep working (due events run); registers are
  // restored afterwards. Throws std::runtime_error if the symbol is missing, the budget of
  // virtual time runs out, or the core faults into lock-up.
  std::uint32_t call(const std::string& name, const std::vector<std::uint32_t>& args = {}, Picos budget = 100 * kMs);

  // "file:line" of an address, added to the symbols of fault reports ("" for none).
  std::function<std::string(std::uint32_t)> source_of;

  // AIRCR.SYSRESETREQ written. Without a handler the core resets itself.
  std::function<void()> on_reset_request;

  // For the board's progress checks: an exception entered (taken or tail-chained) with
  // the handler address from its vector; a return to thread mode; an idle loop proved to
  // repeat, at its head, with the last device register it read (0: none).
  std::function<void(int exception, std::uint32_t handler)> on_exception_entry;
  std::function<void()> on_thread_resumed;
  std::function<void(std::uint32_t head, std::uint32_t polled)> on_idle_loop;

  // Instructions executed, those counted as run by the idle-loop fast-forward included.
  std::uint64_t instructions() const { return instructions_; }
  std::uint64_t instructions_skipped() const { return instructions_skipped_; }
  // Time of the block boundary the core last crossed while it runs (scheduler events due
  // by then have run; those due since wait for the next boundary), now when it does not.
  Picos boundary_time() const;

  // Idle-loop fast-forward and the other fast paths (on by default): see idle_loop.h and
  // run_events_in_block(). Results are identical either way; off, every instruction is
  // emulated and the core stops at every scheduler deadline.
  void set_idle_skip(bool on);
  bool idle_skip() const { return idle_skip_; }
  // Refuses a skip over a loop whose code lies in [lo, hi), for a debugger's breakpoints
  // and watchpoints; the check runs each time a pass has been proved to repeat.
  void set_skip_veto(std::function<bool(std::uint32_t lo, std::uint32_t hi)> veto) { idle_.veto = std::move(veto); }
  std::uint64_t exceptions_taken() const { return exceptions_taken_; }

  // The board's part of the exact skip of loops that repeat a device exchange (see
  // ExchangeLoop in idle_loop.h), which is off without it: whether what lies beyond the
  // bus (the transceiver, the chip select, the trace) is at rest; a pass starts at its
  // head; whether the pass since then emitted only what a repeat folds; `passes` more
  // passes counted as run, `later(t)` giving the instant of time t of the pass just run
  // in the last of them.
  struct RepeatHooks {
    std::function<bool()> at_rest;
    std::function<void()> pass_started;
    std::function<bool()> outputs_repeat;
    std::function<void(std::uint64_t passes, const std::function<Picos(Picos)>& later)> skipped;
  };
  void set_repeat_hooks(RepeatHooks hooks) { repeat_ = std::move(hooks); }
  // Passes of such loops counted rather than run (for tests and benchmarks).
  std::uint64_t exchange_passes_skipped() const { return ex_.skipped; }
  // Times the core left the processor emulator and started it again: what the fast paths
  // save (for benchmarks).
  std::uint64_t round_trips() const { return round_trips_; }

  Nvic& nvic() { return nvic_; }
  Scb& scb() { return scb_; }
  SysTick& systick() { return systick_; }

  static constexpr std::uint32_t kCallReturn = 0xF000'0000;  // unmapped: the fetch traps
  // Cycles of exception entry, return and tail-chaining on the Cortex-M4 (zero wait states).
  static constexpr unsigned kEntryCycles = 12, kReturnCycles = 10, kTailChainCycles = 6;

  // Debugging (cpu_debug.cpp).
  void debug_attach() override;
  void debug_detach() override;
  bool debug_attached() const override { return attached_; }
  bool halted() const override { return halted_; }
  DebugHalt halt_reason() const override { return halt_; }
  void halt() override;
  void resume(bool step) override;
  std::uint32_t core_reg(CoreReg r) const override { return reg(r); }
  void set_core_reg(CoreReg r, std::uint32_t value) override;
  std::uint64_t fp_reg(int d) const override;
  void set_fp_reg(int d, std::uint64_t value) override;
  std::uint32_t fpscr() const override;
  void set_fpscr(std::uint32_t value) override;
  std::size_t debug_read(std::uint32_t addr, std::uint8_t* out, std::size_t n) override;
  bool debug_write(std::uint32_t addr, const std::uint8_t* data, std::size_t n) override;
  bool set_breakpoint(std::uint32_t addr) override;
  void clear_breakpoint(std::uint32_t addr) override;
  bool set_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) override;
  void clear_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) override;
  bool debug_watches(std::uint32_t begin, std::uint32_t end) const override;
  void set_look(std::function<void()> look) override;

  // Tells `o` of the code the core runs from now on (null: nobody); it must outlive the
  // run. Conditional instructions are then watched one by one, the rest per block.
  void observe(ExecutionObserver* o);
  // True while a load or store of the core is reaching a device (the PC is current_pc()).
  bool in_device_access() const { return in_access_; }

 private:
  struct Window {
    Cpu* cpu;
    std::uint32_t base;
  };
  struct Masks {
    bool primask, faultmask;
    std::uint8_t basepri;
  };
  enum StopFlag : unsigned {
    kDeadline = 1, kCheck = 2, kExcReturn = 4, kWfi = 8, kIntr = 16, kResetReq = 32, kCallback = 64, kDebug = 128,
    kReturned = 256,  // the exception return was done in the interrupt hook
  };
  struct Watch {
    std::uint32_t addr, len;
    WatchKind kind;
    uc_hook hook;
  };

  // Unicorn callbacks (never let a C++ exception through).
  static void hook_block(uc_engine* uc, std::uint64_t addr, std::uint32_t size, void* user);
  static void hook_wfi(uc_engine* uc, std::uint64_t addr, std::uint32_t size, void* user);
  static void hook_observed(uc_engine* uc, std::uint64_t addr, std::uint32_t size, void* user);
  static void hook_intr(uc_engine* uc, std::uint32_t intno, void* user);
  static bool hook_invalid(uc_engine* uc, uc_mem_type type, std::uint64_t addr, int size, std::int64_t value, void* user);
  static void hook_debug(uc_engine* uc, std::uint64_t addr, std::uint32_t size, void* user);
  static void hook_breakpoint(uc_engine* uc, std::uint64_t addr, std::uint32_t size, void* user);
  static void hook_watch(uc_engine* uc, uc_mem_type type, std::uint64_t addr, int size, std::int64_t value, void* user);
  static std::uint64_t bus_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* user);
  static void bus_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* user);
  static std::uint64_t ppb_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* user);
  static void ppb_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* user);
  void callback_failed();
  struct AccessScope;

  std::uint32_t ppb_access(std::uint32_t offset, std::uint32_t value, unsigned size, bool write);

  // Time.
  Picos core_time() const;
  void sync_time();
  void rebase();
  void update_stop();
  void after_callback();
  void clock_changed();
  void charge(unsigned cycles);
  // Instruction count of a block (bits 14:0) and kPureBlock when it has no side effect.
  std::uint32_t block_info(std::uint32_t addr, std::uint32_t size);
  static constexpr std::uint32_t kPureBlock = 0x8000;
  void skip_passes(std::uint64_t pass);
  bool run_events_in_block(std::uint32_t addr);
  bool return_in_hook();
  bool ppb_stable(std::uint32_t offset, unsigned size) const;

  // Loops that repeat a device exchange (cpu_exchange.cpp).
  static void hook_trace(uc_engine* uc, std::uint64_t addr, std::uint32_t size, void* user);
  bool exchange_enabled() const;
  void exchange_write(std::uint32_t addr, std::uint32_t value);
  void exchange_access(std::uint32_t addr, unsigned size, std::uint32_t value, bool write, bool stable);
  bool exchange_at_block(std::uint32_t addr);
  bool exchange_pass_ended();
  bool exchange_head_as_proved() const;
  void exchange_skip();
  void exchange_start_pass();
  void exchange_drop(bool failed);
  void update_trace_hook();
  Picos time_at_cycles(std::uint64_t cycles) const;

  // Exceptions.
  Masks masks() const;
  int exception_to_take() const;
  void request_check();
  void arm_mask_poll();
  bool enter_exception(int exception, std::uint32_t return_address);
  void exception_return(std::uint32_t exc_return);
  void fault(std::uint32_t cfsr_bits, std::uint32_t fault_address, std::uint32_t pc, const std::string& what);
  void breakpoint_without_debugger(std::uint32_t pc);
  void lock_up(const std::string& why);
  void handle_stop(uc_err err);
  void debug_halt(DebugHalt h);
  void finish_step();
  void debug_stop(std::uint32_t addr, const DebugHalt& h);
  void update_step_hook();
  void update_look_hook();
  static void hook_look(uc_engine* uc, std::uint64_t addr, std::uint32_t size, void* user);
  bool breakpoint_in(std::uint32_t begin, std::uint32_t end) const;
  void forget_all_code();
  void count_block(std::uint32_t addr, std::uint32_t size, unsigned n);
  std::uint32_t access_pc(std::uint32_t addr, bool write) const;
  std::uint32_t read_vector(int exception, bool& ok) const;

  // Memory.
  std::uint8_t* host(std::uint32_t addr, std::size_t n, bool write) const;
  void map_memory();
  void install_wfi_hooks();
  void forget_code(std::uint32_t flash_addr, std::uint32_t n);

  Scheduler& scheduler_;
  Bus& bus_;
  Clocks& clocks_;
  Reporter& reporter_;
  Nvic nvic_;
  Scb scb_;
  SysTick systick_;
  uc_engine* uc_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // Flash, SRAM and the block cache live in one region of the system's memory.
  static constexpr std::size_t kHostMemoryBytes = std::size_t{6} << 20;  // two 2 MB pages, aligned
  void allocate_host_memory();
  void* host_memory_ = nullptr;
  std::uint8_t* flash_ = nullptr;
  std::uint8_t* sram1_ = nullptr;  // SRAM1, then SRAM2 (its alias right after SRAM1)
  std::uint8_t* sram2_ = nullptr;
  // SRAM is cleared only if the core ran (round trips moved on) or it was written since.
  std::uint64_t sram_trips_ = 0;
  bool sram_written_ = false;
  // Flash: (size << 16 | block_info) per halfword, in flash order; cleared when the flash
  // changes after the core ran (nothing is cached before).
  static constexpr std::size_t kBlockCacheBytes = memory_map::kFlashSize / 2 * sizeof(std::uint32_t);
  std::uint32_t* block_cache_ = nullptr;
  std::uint64_t block_cache_trips_ = 0;
  void clear_block_cache();
  // Flash bytes [lo, hi) may differ from the erased state: what loading an image erases.
  std::uint32_t flash_dirty_lo_ = 0, flash_dirty_hi_ = 0;
  void mark_flash_written(std::uint32_t offset, std::size_t n);
  std::vector<Window> windows_;
  std::vector<uc_hook> wfi_hooks_;
  std::optional<ElfImage> image_;

  // Time keeping: virtual time = base_t_ + (cycles_ x 1 s + frac_) / hz_.
  std::uint64_t hz_ = 0;
  Picos base_t_ = 0;
  std::uint64_t frac_ = 0;  // picosecond fraction carried over from the last rebase, in 1/hz_ units
  std::uint64_t cycles_ = 0, stop_cycles_ = 0;
  std::uint64_t block_start_cycles_ = 0;  // cycles_ and base_t_ as the current block began
  Picos block_base_ = 0;
  Picos target_ = 0, deadline_ = 0;
  std::uint64_t instructions_ = 0, instructions_skipped_ = 0, exceptions_taken_ = 0, round_trips_ = 0;
  IdleLoop idle_{nullptr};
  bool idle_skip_ = true;
  static constexpr std::uint32_t kNoBlock = 0xFFFFFFFFu;
  std::uint32_t stop_block_ = kNoBlock;  // block the hook stopped before, to resume at

  // Run state.
  std::uint32_t wfi_pc_ = 0;  // the WFI the core halted on; 0 for sleep-on-exit
  bool in_emu_ = false, sleeping_ = false, lockup_ = false, in_call_ = false, call_returned_ = false,
       breakpoint_ = false, reset_requested_ = false;
  unsigned stop_flags_ = 0;
  std::uint32_t intr_ = 0;
  std::uint32_t bad_address_ = 0;
  bool poll_masks_ = false;
  int poll_group_ = 0, poll_active_priority_ = 0;
  std::uint32_t block_pc_ = 0, block_size_ = 0;
  std::uint32_t polled_ = 0;  // the last device register read while the idle loop watched
  bool in_access_ = false, access_write_ = false;
  bool in_block_events_ = false;  // due events running from the block hook, before events_pc_
  std::uint32_t events_pc_ = 0;
  std::uint32_t access_addr_ = 0;
  std::exception_ptr callback_error_;
  std::string last_fault_;
  std::string first_fault_;
  unsigned repeated_faults_ = 0;
  bool fpu_warning_given_ = false;
  bool masked_tick_told_ = false;  // since the last reset
  // Returns to thread mode that slept on exit in a row; told once at kSleepsOnExitTold.
  unsigned sleeps_on_exit_ = 0;
  static constexpr unsigned kSleepsOnExitTold = 100;
  void tell_masked_tick();

  // Debugger. Its hooks cost nothing where they are not: a breakpoint is a code hook on
  // its own instruction, and the hook on every instruction exists only while stepping or
  // watching.
  bool attached_ = false;
  uc_hook step_hook_ = 0;
  bool halted_ = false;
  DebugHalt halt_;
  struct Breakpoint {
    std::uint32_t addr;
    uc_hook hook;
  };
  std::vector<Breakpoint> breakpoints_;  // by address
  std::vector<Watch> watches_;
  bool watch_hit_ = false;
  DebugHalt watch_halt_;
  bool step_pending_ = false, step_started_ = false;
  // The instruction a resume starts from: its breakpoint does not stop it again, unless
  // an exception came first (exceptions_taken_ moved on from skip_exceptions_).
  std::uint32_t skip_breakpoint_at_ = kNoBlock;
  std::uint64_t skip_exceptions_ = 0;
  // The core stopped inside a translated block whose instructions the block hook has
  // already charged: the next block hook (its rest) charges and checks nothing.
  bool block_paid_ = false;
  // The debugger's look at its connection while the core runs: a block hook, there only
  // while a debugger is attached, that reads the wall clock every kLookBlocks blocks.
  std::function<void()> look_;
  uc_hook look_hook_ = 0;
  unsigned look_countdown_ = 1;
  std::int64_t next_look_ns_ = 0;  // steady clock
  ExecutionObserver* observer_ = nullptr;
  std::vector<uc_hook> observer_hooks_;

  // A loop that repeats a device exchange: looked for at device writes, traced for three
  // passes from its head, then held (each pass checked, whole passes counted as run).
  enum class ExPhase : std::uint8_t { Looking, Armed, Tracing, Holding };
  struct Exchange {
    struct Write {
      std::uint32_t block, addr, value;
    };
    struct Backoff {
      std::uint32_t head;
      unsigned fails;
      std::uint64_t until;  // instruction count before which the head is not tried again
    };
    ExPhase phase = ExPhase::Looking;
    std::array<Write, 8> writes{};  // the last device writes, by the block making them
    unsigned next_write = 0, armed_writes = 0;
    std::vector<Backoff> backoff;
    std::uint32_t head = 0;
    // The pass under way.
    bool in_pass = false, disturbed = false, accesses_match = true;
    std::uint64_t head_instructions = 0, head_exceptions = 0;
    std::size_t head_pending = 0;  // scheduler events pending at the head
    std::vector<ExchangeLoop::Access> accesses;
    std::vector<Picos> access_times;
    std::vector<std::uint32_t> side_effects;  // addresses the pass writes or reads with a side effect
    // Tracing.
    std::array<ExchangeLoop::Trace, 3> traces;
    ExchangeLoop::Trace trace;
    int traced = 0;
    // The proved pass.
    std::vector<ExchangeLoop::Access> ref;
    std::uint64_t pass_instructions = 0;
    ExchangeLoop::Proof proof;
    std::uint64_t since = 0;  // passes run or counted since the proof's head
    bool proved_here = false;  // at the proof's head, before the next pass starts
    std::uint64_t skipped = 0;
  } ex_;
  bool trace_wanted_ = false;
  uc_hook trace_hook_ = 0;
  RepeatHooks repeat_;
};

}  // namespace bench
