// What the core tells an observer of the code it runs (coverage, the energy profile): each
// translated block as it starts, the flags before each conditional instruction the
// observer asks about, the passes the idle-loop fast-forward counts as run, and exception
// entries and returns. The core calls it only while one is attached.
#pragma once
#include <cstdint>

namespace bench {

class ExecutionObserver {
 public:
  virtual ~ExecutionObserver() = default;
  // A block of `n` instructions, `size` bytes from `addr`, is about to run whole.
  virtual void block(std::uint32_t addr, std::uint32_t size, unsigned n) = 0;
  // True for an instruction whose condition the observer wants: condition() then hears
  // the flags (N, Z, C, V in bits 3..0) just before it runs.
  virtual bool conditional(std::uint32_t addr) const = 0;
  virtual void condition(std::uint32_t addr, unsigned nzcv) = 0;
  // The fast-forward counted `passes` more passes of the loop made of the blocks starting
  // at `blocks` as run, each as the last pass ran.
  virtual void skipped(const std::uint32_t* blocks, int count, std::uint64_t passes) = 0;
  // The core entered exception `exception` (its handler runs next), or returned from one
  // (a tail-chained handler is a return and an entry).
  virtual void exception_entered(int exception) = 0;
  virtual void exception_returned() = 0;
};

}  // namespace bench
