// Idle-loop fast-forward. A loop that comes back to its head with every core register as
// on the previous pass, having stored nothing, raised nothing and run no instruction with
// a side effect, and having read only device registers that their model declares stable,
// repeats that same pass until something outside the core changes, which only a
// scheduler event can do. The core may then count whole passes as run, up to just
// before the next deadline, and run the last partial pass normally: interrupts are taken
// at the same instruction and time as without the skip.
//
// A proof goes on holding across scheduler events that touch devices only (they change
// neither core registers nor memory): each later pass runs the same blocks, and while its
// device reads return the values of the proved pass, it ends with the same registers. After
// events, one whole pass read after them is compared before the skip resumes; a read that
// differs ends the proof.
//
// Two parts:
//   - block analysis: whether a translated block contains only instructions without a
//     side effect (loads, data processing, compares, branches); decided once per block
//     and cached by the core with its instruction count;
//   - IdleLoop: watches the chain of blocks as they start and says when a pass has been
//     proved to repeat, and how many instructions it takes.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include <unicorn/unicorn.h>

namespace bench {

namespace thumb {
// True when every instruction in [code, code + bytes) only reads memory, computes in
// registers, compares or branches. Stores, PUSH, exclusives, SVC, BKPT, UDF, CPS, MSR,
// hints other than NOP (WFI, WFE, SEV, YIELD), barriers, coprocessor and floating-point
// instructions are side effects; so is anything not recognised.
bool block_is_pure(const std::uint8_t* code, std::uint32_t bytes);
}  // namespace thumb

class IdleLoop {
 public:
  explicit IdleLoop(uc_engine* uc) : uc_(uc) {}

  // Nothing observed: emulation (re)starts, code was reprogrammed, skipping toggled.
  void forget();

  // A block of `instructions` starts at `addr` (`bytes` long, `pure` as analysed).
  // Returns the instructions of one pass when the pass that ends here is proved to
  // repeat (the core may then count whole passes as run), else 0.
  std::uint64_t at_block(std::uint32_t addr, std::uint32_t bytes, unsigned instructions, bool pure);

  // The blocks of the pass last proved to repeat, in the order they ran (one entry per
  // run): what each skipped pass would have run.
  const std::uint32_t* proved_blocks() const { return proved_.data(); }
  int proved_block_count() const { return proved_len_; }

  // True while a pass is being watched: the core then reports each device read.
  bool watching() const { return head_ != kNone; }
  // A device register read during the watched pass: where, the value read, and `stable`
  // as its model declared it before the read.
  void device_read(std::uint32_t addr, unsigned size, std::uint32_t value, bool stable);
  // Scheduler events that touch devices only ran at a block boundary.
  void events_ran();

  // Refuses a skip over a loop whose blocks lie in [lo, hi) (a debugger with a
  // breakpoint or watchpoint there).
  std::function<bool(std::uint32_t lo, std::uint32_t hi)> veto;

  // Longest chain of blocks taken for a short loop.
  static constexpr int kMaxBlocks = 8;

 private:
  static constexpr std::uint32_t kNone = 0xFFFF'FFFFu;
  static constexpr int kRegs = 16;
  static constexpr unsigned kMaxBackoff = 1024;
  static constexpr int kMaxReads = 16;  // device reads of a pass that a proof can carry
  using Registers = std::array<std::uint32_t, kRegs>;
  struct Read {
    std::uint32_t addr, value;
    unsigned size;
    bool operator==(const Read&) const = default;
  };

  void read_registers(Registers& out) const;
  void start_pass(std::uint32_t addr, std::uint32_t bytes, unsigned instructions);
  void watch_from(std::uint32_t addr, std::uint32_t bytes, unsigned instructions);

  uc_engine* uc_;
  // Pure blocks started since the last impure one, oldest first (a head candidate is a
  // block seen again among them).
  std::array<std::uint32_t, kMaxBlocks> chain_{};
  int chain_len_ = 0;
  // The pass being watched.
  std::uint32_t head_ = kNone;
  Registers at_head_{};
  bool have_registers_ = false;
  bool reads_stable_ = true;
  int blocks_ = 0;
  std::array<std::uint32_t, kMaxBlocks> pass_{}, proved_{};  // the blocks of the watched pass, of the proved one
  int proved_len_ = 0;
  std::uint32_t lo_ = 0, hi_ = 0;
  std::uint64_t pass_instructions_ = 0;
  // The device reads of the watched pass and of the proved one, in order.
  std::array<Read, kMaxReads> reads_{}, proved_reads_{};
  int reads_n_ = 0, proved_reads_n_ = 0;
  // The proof of the pass at head_ holds: passes are compared, not snapshotted.
  bool holds_ = false;
  // Heads to pass after events before skipping again (the pass then ending began before them).
  int recheck_ = 0;
  // A loop not proved (registers changing every pass as in a counting delay, a read that
  // is not stable, a veto) is looked at again only after a growing number of passes, so
  // that watching it costs little.
  std::uint32_t backoff_head_ = kNone;
  unsigned backoff_ = 0, passes_to_wait_ = 0;
};

}  // namespace bench
