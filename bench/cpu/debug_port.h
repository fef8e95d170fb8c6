// What a debugger needs from the core, and nothing more: halt and resume, single step,
// registers, memory as the debug access port sees it, breakpoints and watchpoints.
//
// An attached debugger costs nothing while the core runs: breakpoints are checked only at
// their own instructions, and every instruction only while stepping or watching; loops
// without breakpoints are still fast-forwarded. Instruction counts and therefore virtual
// time are the same either way. A halted core does not run: run_until() returns at once
// and the board holds still.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace bench {

enum class WatchKind { Write, Read, Access };

struct DebugHalt {
  enum class Reason {
    Request,     // the debugger asked (attach, Ctrl-C)
    Step,        // one instruction (or one exception entry) done
    Breakpoint,  // about to execute an instruction at a breakpoint
    Bkpt,        // a BKPT instruction in the firmware
    Watchpoint,  // the instruction before the PC accessed a watched address
    Fault,       // a fault was taken: the PC is at its handler (vector catch)
    Lockup,      // the core locked up: the PC is at the instruction that did it
  };
  Reason reason = Reason::Request;
  WatchKind watch = WatchKind::Write;
  std::uint32_t address = 0;  // the watched address accessed
};

class DebugPort {
 public:
  // General registers, xPSR, MSP, PSP, CONTROL, PRIMASK, BASEPRI, FAULTMASK.
  enum class CoreReg { R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, Sp, Lr, Pc,
                       Xpsr, Msp, Psp, Control, Primask, Basepri, Faultmask };

  virtual ~DebugPort() = default;

  // attach() halts the core (reason Request); detach() drops every breakpoint and
  // watchpoint and lets the core run on.
  virtual void debug_attach() = 0;
  virtual void debug_detach() = 0;
  virtual bool debug_attached() const = 0;

  virtual bool halted() const = 0;
  virtual DebugHalt halt_reason() const = 0;
  virtual void halt() = 0;
  // Leaves the halt; with `step` the core halts again after one instruction, or after an
  // exception entry when one is pending (as a real core steps into the handler).
  virtual void resume(bool step) = 0;

  virtual std::uint32_t core_reg(CoreReg r) const = 0;
  virtual void set_core_reg(CoreReg r, std::uint32_t value) = 0;
  // FPU: d0-d15 (s0-s31 are their halves) and FPSCR.
  virtual std::uint64_t fp_reg(int d) const = 0;
  virtual void set_fp_reg(int d, std::uint64_t value) = 0;
  virtual std::uint32_t fpscr() const = 0;
  virtual void set_fpscr(std::uint32_t value) = 0;

  // Memory as the debugger sees it: flash, SRAM, the system control space and the
  // peripherals. Reads return how many bytes from `addr` on could be read: they stop
  // before nothing-there and before a peripheral register whose read would change the
  // device (unless its model can tell the value without the change, as SysTick's CTRL).
  // Writes act as the firmware's would; false: nothing there.
  virtual std::size_t debug_read(std::uint32_t addr, std::uint8_t* out, std::size_t n) = 0;
  virtual bool debug_write(std::uint32_t addr, const std::uint8_t* data, std::size_t n) = 0;

  // False when the address cannot hold one (breakpoints: code memory; watchpoints: SRAM).
  virtual bool set_breakpoint(std::uint32_t addr) = 0;
  virtual void clear_breakpoint(std::uint32_t addr) = 0;
  virtual bool set_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) = 0;
  virtual void clear_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) = 0;
  // A breakpoint or watchpoint lies in [begin, end): a loop there must not be skipped.
  virtual bool debug_watches(std::uint32_t begin, std::uint32_t end) const = 0;

  // While the core runs with a debugger attached, `look` is called every few milliseconds
  // of wall time from inside the run, however slowly the board goes (every instruction
  // emulated at a fast clock), so that a halt() it makes (a Ctrl-C) stops the core at the
  // next block. It must not attach, detach or change breakpoints. Empty: never called.
  virtual void set_look(std::function<void()> look) = 0;
};

}  // namespace bench
