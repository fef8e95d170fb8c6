// The per-instruction accounting of a run, behind both the line coverage and the energy
// profile: how often each instruction of the image ran (a conditional instruction only
// when its condition held), in which call stack, and the charge and time the board spent
// on it.
//
// Charge is attributed to code as the bench knows its cause:
//   - the chip's current while the core runs, to the instructions running, in proportion
//     to their cycles (one each), in the call stack they ran in;
//   - the chip's current in Sleep, Stop and Shutdown, to the last instruction before the
//     low-power state (the WFI) and its call stack, as sleep;
//   - the transceiver's and the LED's current, to the instruction that put the part in its
//     state: the store to a device that changed the part's current (the CE or pin write);
//     a change the part makes by itself later (a transmission ending) keeps that cause.
// Every segment of the supply current is split exactly (whole picoamp-picoseconds, the
// remainders handed on), so the attributed charges add up to the run's total charge.
//
// Call stacks are followed from the code: a block that follows a BL or BLX is a call, a
// block at the return address of a frame on the stack returns to it, an exception handler
// is a stack of its own. The idle-loop fast-forward tells the passes it counts, each as
// the last pass ran: the accounting is the same with and without it.
#pragma once
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cpu/elf_image.h"
#include "cpu/execution_observer.h"
#include "power/power_model.h"
#include "sim/time.h"

namespace bench {

// What a piece of code cost, exact: charges in picoamp-picoseconds (1e-24 C), time in
// picoseconds.
struct CodeCost {
  using Wide = __int128;
  Wide run = 0;          // the chip's charge while the core ran it
  Wide sleep = 0;        // the chip's charge in the low-power state it entered
  Wide transceiver = 0;  // the transceiver's charge in the state it set
  Wide led = 0;          // the LED's charge while the pin write it made kept it lit
  Wide time = 0;         // the core's time on it, running or asleep
  std::uint64_t instructions = 0;
  Wide charge() const { return run + sleep + transceiver + led; }
  CodeCost& operator+=(const CodeCost& o);
  bool operator==(const CodeCost&) const = default;
};
double coulombs(CodeCost::Wide charge);

class ExecutionProfile : public ExecutionObserver {
 public:
  explicit ExecutionProfile(const ElfImage& image);

  // ExecutionObserver.
  void block(std::uint32_t addr, std::uint32_t size, unsigned n) override;
  bool conditional(std::uint32_t addr) const override;
  void condition(std::uint32_t addr, unsigned nzcv) override;
  void skipped(const std::uint32_t* blocks, int count, std::uint64_t passes) override;
  void exception_entered(int exception) override;
  void exception_returned() override;

  // From `t` on the board draws `amps` with the chip in `mode`. `pc` is the instruction
  // running; `device_access` says that it is the store that made the change.
  void current(Picos t, const Currents& amps, ChipPowerMode mode, std::uint32_t pc, bool device_access);
  // Closes the run at `t` (the last segment is attributed).
  void finish(Picos t);

  // Times the instruction at each flash halfword ran with its condition true (index:
  // (addr - flash) / 2).
  std::vector<std::uint64_t> executions() const;

  // A call stack: `entry` called from `site` in the stack `parent`; -1 for a stack's root
  // (the reset handler, or an exception handler, whose site is 0).
  struct Context {
    int parent;
    std::uint32_t site, entry;
    std::uint64_t calls;
  };
  const std::vector<Context>& contexts() const { return contexts_; }
  // Every instruction with a cost, by stack; charge and time split evenly over the
  // instructions of a block.
  struct PlacedCost {
    int context;
    std::uint32_t pc;
    CodeCost cost;
  };
  std::vector<PlacedCost> costs() const;
  CodeCost total() const;

 private:
  struct Record {  // one translated block
    std::uint32_t addr, size;
    unsigned n;
    std::uint32_t last;  // its last instruction
    bool ends_with_call;
    std::vector<std::uint32_t> conditionals;  // its conditional instructions
    int next_same_start = -1;
    int last_context = -1, last_acc = -1;  // the accumulator used last
  };
  struct Acc {  // a block in one stack
    int context, record;
    std::uint64_t runs = 0, pending = 0;  // runs since the last segment was attributed
    CodeCost::Wide run = 0, time = 0;
  };
  struct Frame {
    int context;
    std::uint32_t return_addr;  // 0 for an exception's frame
    bool exception;
    bool prev_call;
    std::uint32_t prev_end, prev_site;
  };
  // Unicorn skips the hook of an IT block's instruction whose condition fails: what counts
  // is the passes seen, each run of the block starting with none.
  struct Cond {
    std::uint8_t code;
    bool passed_this_run = false;
    std::uint64_t passed = 0;
  };
  struct Site {
    int context;
    std::uint32_t pc;
    auto operator<=>(const Site&) const = default;
  };

  int record_for(std::uint32_t addr, std::uint32_t size, unsigned n);
  int acc_for(int record);
  int child(int parent, std::uint32_t site, std::uint32_t entry);
  void settle(Picos t);
  Site here() const;  // the last instruction that ran, in its stack

  const ElfImage& image_;
  std::uint32_t reset_entry_;
  std::vector<std::uint8_t> code_;  // flash as programmed
  std::vector<std::int32_t> slot_;  // per flash halfword: the record starting there, or -1
  std::vector<Record> records_;
  std::vector<Acc> accs_;
  std::unordered_map<std::uint64_t, int> acc_index_;  // context << 32 | record
  std::vector<bool> is_conditional_;                  // per flash halfword
  std::unordered_map<std::uint32_t, Cond> conds_;
  std::vector<Context> contexts_;
  std::map<std::tuple<int, std::uint32_t, std::uint32_t>, int> children_;
  std::vector<Frame> stack_;
  int context_ = 0;
  bool prev_call_ = false, entering_exception_ = false;
  std::uint32_t prev_end_ = 0, prev_site_ = 0;
  int last_acc_ = -1;
  std::vector<int> touched_;  // accumulators with pending runs
  std::uint64_t pending_cycles_ = 0;
  std::map<Site, CodeCost> sites_;  // sleep, transceiver and LED charge by cause

  Picos last_t_ = 0;
  bool started_ = false;
  Currents amps_;
  ChipPowerMode mode_ = ChipPowerMode::off;
  Site radio_cause_{-1, 0}, led_cause_{-1, 0};
};

}  // namespace bench
