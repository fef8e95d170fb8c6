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
//
// The same proof for a loop whose passes exchange with devices (a poll of a transceiver's
// status over SPI: each pass drives CSN, writes and reads the SPI data register, waits on
// its flags and counts a budget down): see ExchangeLoop below.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Exact skip of a loop whose passes repeat a device exchange.
//
// A candidate head is a block that made the same device write as a short while before.
// From it, three passes are traced instruction by instruction (the registers before each
// one) with their device accesses. The proof (prove()) holds when the three passes run the
// same instructions, make the same device accesses (address, size, value, instruction
// offset) and differ only in registers and RAM words that change by a constant step from
// pass to pass (counters), where each instruction that reads a counter is a copy, an add
// or subtract of a constant, a word store or load of it, or a compare with a constant (CMP,
// CMN, ADDS, SUBS, CBZ, CBNZ). Those compares bound the passes that take the same path: a
// counter must not reach any value where the flags of its compare could change. Each
// device model declares (Peripheral::repeats_unchanged, the board's hooks) whether a repeat
// of the pass's accesses leaves it as it is.
//
// The core then counts whole passes as run, without tracing: at each head the registers,
// the counters and the RAM words the pass reads are as predicted, the pass just run made
// the same accesses with no event from outside it (its own events, such as the end of an
// SPI frame, ran and left nothing behind), and the models are at rest. Passes are counted
// up to the next scheduler deadline and within the compares' bound; the board then counts
// their outputs (the SPI log's repeats) as if each pass had run.
class ExchangeLoop {
 public:
  static constexpr int kRegs = 16;  // r0-r12, SP, LR, xPSR
  using Registers = std::array<std::uint32_t, kRegs>;
  struct Step {
    std::uint32_t pc;
    Registers r;  // before the instruction
  };
  using Trace = std::vector<Step>;
  // A RAM word the proof depends on or the skip moves: its value at the head after the
  // last traced pass and its change per pass (0: stays).
  struct Word {
    std::uint32_t addr, value, step;
  };
  struct Proof {
    Registers head{}, step{};  // registers at the head after the last traced pass, change per pass
    std::vector<Word> words;
    std::uint64_t passes = 0;  // passes from then on that are proved to take the same path
    std::uint32_t lo = 0, hi = 0;  // the code the pass runs
  };
  // Code and memory as the proof reads them: an instruction's halfwords, a RAM word (false
  // outside RAM).
  struct Memory {
    std::function<bool(std::uint32_t pc, std::uint16_t& hw1, std::uint16_t& hw2)> code;
    std::function<bool(std::uint32_t addr, std::uint32_t& value)> ram_word;
  };
  // `a`, `b`, `c`: three consecutive passes from one head; `next`: the registers at the
  // head after `c`. Empty with `why` set when the passes are not proved to repeat.
  static std::optional<Proof> prove(const Trace& a, const Trace& b, const Trace& c, const Registers& next,
                                    const Memory& memory, std::string& why);

  // A device access of a pass: where, what, and when (instructions from the pass's head).
  struct Access {
    std::uint32_t addr, value;
    unsigned size;
    bool write;
    std::uint64_t offset;
    bool operator==(const Access&) const = default;
  };
};

}  // namespace bench
