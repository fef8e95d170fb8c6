// The core running the ARM fixture program (fixtures/core.c): exception entry and return,
// priorities, tail-chaining, SysTick, WFI, faults, call() and time keeping.
#include "cpu/cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace bench {
namespace {

using Stop = Cpu::Stop;

// Members are built in the order declared: bus takes rep, and cpu takes sched, bus, clocks and
// rep, so those have to stay above cpu. Each test that makes a Rig starts with the firmware booted
// and halted in main's WFI.
struct Rig {
  Scheduler sched;
  RecordingReporter rep;
  Bus bus{rep};
  FixedClocks clocks;
  Cpu cpu{sched, bus, clocks, rep};
  ElfImage image{CPU_FIXTURE_DIR "/core.elf"};

  Rig() {
    cpu.load(image);
    EXPECT_EQ(run_for(kMs), Stop::Wfi);  // start-up done, main idles in WFI
  }

  // A minimal machine: run, run due events, sleep until something is due (Sleep mode).
  Stop run_for(Picos d) {
    const Picos end = sched.now() + d;
    for (;;) {
      const Stop s = cpu.run_until(end);
      // Deadline does not by itself end the run: due events are run first, and while simulated
      // time is short of end the core is started again.
      if (s == Stop::Deadline) {
        sched.run_due();
        if (sched.now() >= end) return s;
      } else if (s == Stop::Wfi) {
        if (!cpu.wakeup_pending()) {
          // Sleep jumps the clock straight to the next event, capped at end so that a later event
          // does not stretch the run.
          sched.advance_to(std::min(end, sched.next_deadline()));
          sched.run_due();
        }
        // An event that wakes nothing ends the run here, even before end. Wfi therefore means that
        // the core is still asleep, not that all of d has passed.
        if (!cpu.wakeup_pending()) return s;
        cpu.resume();
      } else {
        return s;
      }
    }
  }

  // The name has to be in the image, because find returns null for an unknown one and the result
  // is dereferenced.
  std::uint32_t addr(const char* name) const { return image.find(name)->address; }
  std::uint32_t word(const char* name, unsigned index = 0) const { return cpu.read_u32(addr(name) + 4 * index); }
  void poke(const char* name, unsigned index, std::uint32_t v) { cpu.write_mem(addr(name) + 4 * index, &v, 4); }
  std::vector<std::uint32_t> trace() const {
    std::vector<std::uint32_t> t(word("trace_len"));
    for (unsigned i = 0; i < t.size(); ++i) t[i] = word("trace", i);
    return t;
  }
  bool reported(const std::string& text) const {
    return std::any_of(rep.errors.begin(), rep.errors.end(), [&](const std::string& e) { return e.find(text) != std::string::npos; });
  }
};

TEST(Cpu, BootsThroughTheResetHandlerIntoMain) {
  Rig r;
  EXPECT_EQ(r.cpu.read_symbol("data_marker"), 0x600DDA7Au);  // .data copied from its load address
  EXPECT_EQ(r.cpu.read_symbol("idle_loops"), 1u);
  // WFI is a 2-byte instruction and the halted core's PC already points past it: the WFI sits at
  // main+0xc, so the PC reads as main+0xe.
  EXPECT_EQ(r.cpu.pc(), r.addr("wfi_site_main") + 2);
  EXPECT_TRUE(r.cpu.sleeping());
  EXPECT_EQ(r.cpu.symbol_for(r.cpu.pc()), "main+0xe");
  EXPECT_TRUE(r.rep.errors.empty());
}

TEST(Cpu, ExceptionEntryStacksTheFrameAndReturnRestoresIt) {
  struct Case {
    bool misalign, psp;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.misalign) + "/" + std::to_string(c.psp));
    Rig r;
    r.cpu.call("scenario_frame", {c.misalign, c.psp});
    const std::uint32_t sp = r.word("frame_capture", 0), lr = r.word("frame_capture", 1);
    EXPECT_EQ(lr, c.psp ? 0xFFFFFFFDu : 0xFFFFFFF9u);
    EXPECT_EQ(r.word("frame_capture", 2), 14u);  // IPSR: PendSV
    EXPECT_EQ(r.word("frame_capture", 3), 0u);   // CONTROL in the handler: main stack
    EXPECT_EQ(sp, r.word("frame_capture", 5));   // the handler runs on MSP
    // The frame goes on the stack that was in use when PendSV was taken. With psp that is the
    // process stack, captured in slot 4, while the handler's own SP is the main stack and points
    // elsewhere.
    const std::uint32_t frame = c.psp ? r.word("frame_capture", 4) : sp;
    const std::uint32_t expect[] = {0xA0A0A0A0, 0xA1A1A1A1, 0xA2A2A2A2, 0xA3A3A3A3, 0xACACACAC, 0x0BADF00D};
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(r.cpu.read_u32(frame + 4 * i), expect[i]) << i;
    EXPECT_EQ(r.cpu.read_u32(frame + 24), r.addr("scenario_frame_resume"));  // return address
    const std::uint32_t xpsr = r.cpu.read_u32(frame + 28);
    EXPECT_EQ(xpsr & 0x1FF, 0u);
    EXPECT_EQ(xpsr & 0x0100'0000, 0x0100'0000u);  // Thumb
    // Bit 9 records that a padding word was added to bring SP to a multiple of 8; the exception
    // return needs it to remove the word again.
    EXPECT_EQ((xpsr >> 9) & 1, c.misalign ? 1u : 0u);
    EXPECT_EQ(frame % 8, 0u);
    for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(r.word("after_regs", i), expect[i == 4 ? 4 : i]) << i;
    EXPECT_EQ(r.cpu.current_exception(), 0);
    EXPECT_TRUE(r.rep.errors.empty());
  }
}

TEST(Cpu, PreemptionFollowsGroupPriority) {
  // IRQ0 runs and pends IRQ1 as it starts.
  struct Case {
    unsigned prigroup;
    std::uint8_t prio0, prio1;
    std::vector<std::uint32_t> trace;
  } cases[] = {
      {0, 0x80, 0x40, {0x100, 0x101, 0x201, 0x200, 0x400}},  // more urgent: nests
      {0, 0x80, 0x80, {0x100, 0x200, 0x101, 0x201, 0x400}},  // equal: waits
      {0, 0x40, 0x80, {0x100, 0x200, 0x101, 0x201, 0x400}},  // less urgent: waits
      {5, 0x70, 0x40, {0x100, 0x200, 0x101, 0x201, 0x400}},  // same group, better sub-priority: waits
      {5, 0x80, 0x40, {0x100, 0x101, 0x201, 0x200, 0x400}},  // better group: nests
  };
  // PRIGROUP 5 leaves bits 7 and 6 as the group: 0x70 and 0x40 both fall in group 0x40, so IRQ1
  // waits, while 0x80 against 0x40 differs and nests. In the traces 0x10n is handler n starting
  // and 0x20n is the same handler ending.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.prigroup) + " " + std::to_string(c.prio0) + " " + std::to_string(c.prio1));
    Rig r;
    r.cpu.call("setup_irqs", {c.prigroup, std::uint32_t{c.prio0} | std::uint32_t{c.prio1} << 8});
    // The value is a bit mask: 2 is bit 1, so IRQ0's handler pends IRQ1, just as the 1 given to
    // pend_irqs pends IRQ0.
    r.poke("pend_on_entry", 0, 2);
    r.cpu.call("pend_irqs", {1});
    EXPECT_EQ(r.trace(), c.trace);
    const bool nested = c.trace[1] == 0x101;
    // Nested: IRQ1 stacks a new frame below IRQ0's and returns to a handler (0xF1).
    // Tail-chained: IRQ1 reuses IRQ0's frame and EXC_RETURN.
    EXPECT_EQ(r.word("entry_lr", 1), nested ? 0xFFFFFFF1u : 0xFFFFFFF9u);
    if (nested) EXPECT_LT(r.word("entry_sp", 1), r.word("entry_sp", 0));
    else EXPECT_EQ(r.word("entry_sp", 1), r.word("entry_sp", 0));
    EXPECT_EQ(r.cpu.exceptions_taken(), 2u);
  }
}

TEST(Cpu, DeviceInterruptLineWakesWfiAndRunsItsHandler) {
  Rig r;
  r.cpu.call("setup_irqs", {0, 0});
  EXPECT_FALSE(r.cpu.sleepdeep());
  r.cpu.call("set_sleepdeep", {1});
  EXPECT_TRUE(r.cpu.sleepdeep());
  EXPECT_EQ(r.run_for(kMs), Stop::Wfi);
  EXPECT_FALSE(r.cpu.wakeup_pending());
  // The line goes high and low again before the core runs, so the wake-up depends on the pending
  // state latched from the pulse, not on the level.
  r.cpu.set_irq_level(2, true);
  r.cpu.set_irq_level(2, false);
  EXPECT_TRUE(r.cpu.wakeup_pending());
  EXPECT_EQ(r.cpu.run_until(r.sched.now() + kMs), Stop::Wfi);  // still halted until resumed
  r.cpu.resume();
  EXPECT_EQ(r.run_for(kMs), Stop::Wfi);
  EXPECT_EQ(r.trace(), (std::vector<std::uint32_t>{0x102, 0x202}));
  EXPECT_EQ(r.cpu.read_symbol("idle_loops"), 2u);  // back round main's loop into WFI
}

TEST(Cpu, WfiWithAPendingInterruptCompletesAtOnceEvenWithPrimaskSet) {
  Rig r;
  r.cpu.call("setup_irqs", {0, 0});
  // If WFI slept, nothing would ever wake it and call() would run out of time.
  r.cpu.call("wfi_masked", {}, kMs);
  // 0x300 and 0x301 bracket the handler's 0x100 and 0x200: the interrupt runs before the
  // function's second mark, so WFI returned and the mask was lifted in between.
  EXPECT_EQ(r.trace(), (std::vector<std::uint32_t>{0x300, 0x100, 0x200, 0x301}));
}

TEST(Cpu, SysTickInterruptsAtItsPeriodAtTwoClocks) {
  struct Case {
    std::uint64_t hz;
    std::uint32_t reload, ctrl;
  } cases[] = {{4'000'000, 3999, 7}, {80'000'000, 79'999, 7}, {4'000'000, 499, 3}};
  // A period is reload + 1 counts, and each case comes to 1 ms: 4000 clocks at 4 MHz, 80,000 at 80
  // MHz, and 500 counts at 500 kHz, because with bit 2 of ctrl clear the timer counts HCLK/8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    Rig r;
    r.clocks.hclk = c.hz;
    r.clocks.changed();
    r.cpu.call("systick_start", {c.reload, c.ctrl});
    const Picos start = r.sched.now();
    // The extra half period keeps the end of the run away from a tick, so the few cycles spent
    // around systick_start cannot change the count of 10.
    r.run_for(10 * kMs + kMs / 2);
    EXPECT_EQ(r.cpu.read_symbol("systick_count"), 10u);
    EXPECT_GE(r.sched.now(), start + 10 * kMs);
  }
}

TEST(Cpu, TimeAdvancesOneCyclePerInstruction) {
  Rig r;
  const Picos t0 = r.sched.now();
  const std::uint64_t n0 = r.cpu.instructions();
  r.cpu.call("spin", {1000});
  const std::uint64_t n = r.cpu.instructions() - n0;
  EXPECT_EQ(n, 2001u);  // subs/bne 1000 times, then bx lr
  EXPECT_EQ(r.sched.now() - t0, Picos(n) * 250 * kNs);  // 4 MHz
  r.clocks.hclk = 80'000'000;
  r.clocks.changed();
  const Picos t1 = r.sched.now();
  r.cpu.call("spin", {1000});
  EXPECT_EQ(r.sched.now() - t1, 2001 * 12'500);
}

TEST(Cpu, CallRunsFunctionsByNameAndRestoresRegisters) {
  Rig r;
  const std::uint32_t pc = r.cpu.pc(), sp = r.cpu.reg(Cpu::Reg::Sp);
  EXPECT_EQ(r.cpu.call("add3", {1, 20, 300}), 321u);
  EXPECT_EQ(r.cpu.pc(), pc);
  EXPECT_EQ(r.cpu.reg(Cpu::Reg::Sp), sp);
  EXPECT_TRUE(r.cpu.sleeping());
  EXPECT_THROW(r.cpu.call("no_such_function"), std::runtime_error);
  EXPECT_THROW(r.cpu.call("data_marker"), std::runtime_error);  // not a function
  // The loop would need about 200 million instructions, 50 s at 4 MHz, against a budget of 1 ms of
  // simulated time.
  EXPECT_THROW(r.cpu.call("spin", {100'000'000}, kMs), std::runtime_error);  // budget
}

TEST(Cpu, FloatingPointContextSurvivesAnInterruptThatUsesTheFpu) {
  Rig r;
  r.cpu.call("setup_irqs", {0, 0});
  EXPECT_EQ(r.cpu.call("fp_preserved"), 1u);
  // Bit 4 of EXC_RETURN is clear here, 0xE9 instead of 0xF9, which says that room for the FPU
  // registers was stacked too.
  EXPECT_EQ(r.word("entry_lr", 3), 0xFFFFFFE9u);  // extended frame
  EXPECT_TRUE(r.rep.errors.empty());
}

TEST(Cpu, BusFaultEscalatesToHardFaultAndIsReportedOnce) {
  Rig r;
  EXPECT_THROW(r.cpu.call("fault_read", {}, kMs), std::runtime_error);  // the handler loops
  EXPECT_EQ(r.word("hf_info", 5), 1u);
  EXPECT_EQ(r.word("hf_info", 0), (1u << 9) | (1u << 15));  // PRECISERR, BFARVALID
  EXPECT_EQ(r.word("hf_info", 1), 1u << 30);                // FORCED
  EXPECT_EQ(r.word("hf_info", 2), 0x30000000u);
  EXPECT_EQ(r.word("hf_info", 3), r.addr("fault_read_site"));  // the stacked PC is the faulting load
  // One error in all, so the fault, the function name, the HardFault line and the register dump
  // checked below are parts of the same message.
  ASSERT_EQ(r.rep.errors.size(), 1u);
  EXPECT_TRUE(r.reported("bus fault: read of 0x30000000"));
  EXPECT_TRUE(r.reported("(fault_read+0x"));
  EXPECT_TRUE(r.reported("HardFault taken"));
  EXPECT_TRUE(r.reported("r0 "));  // register dump
}

TEST(Cpu, UndefinedInstructionFaultsAtItsAddress) {
  Rig r;
  EXPECT_THROW(r.cpu.call("fault_undef", {}, kMs), std::runtime_error);
  EXPECT_EQ(r.word("hf_info", 0), 1u << 16);  // UNDEFINSTR
  EXPECT_EQ(r.word("hf_info", 3), r.addr("fault_undef_site"));
  EXPECT_TRUE(r.reported("undefined instruction"));
}

TEST(Cpu, FaultInsideHardFaultLocksUp) {
  Rig r;
  r.poke("hf_lockup_mode", 0, 1);
  try {
    r.cpu.call("fault_read", {}, kMs);
    FAIL() << "no lock-up";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("locked up"), std::string::npos);
  }
  EXPECT_TRUE(r.cpu.locked_up());
  EXPECT_EQ(r.cpu.run_until(r.sched.now() + kMs), Stop::Lockup);
  EXPECT_TRUE(r.reported("core locked up"));
  EXPECT_TRUE(r.reported("HardFault"));
  r.cpu.reset();  // a reset brings it back
  EXPECT_FALSE(r.cpu.locked_up());
  EXPECT_EQ(r.run_for(kMs), Stop::Wfi);
}

TEST(Cpu, SystemResetRequestReachesTheMachine) {
  Rig r;
  int requests = 0;
  r.cpu.on_reset_request = [&] { ++requests; };
  // A reset request does not let call() finish normally, whether a machine takes it or the core
  // resets itself, so this test and the next both expect a throw.
  EXPECT_THROW(r.cpu.call("request_reset", {}, kMs), std::runtime_error);
  EXPECT_EQ(requests, 1);
}

TEST(Cpu, SystemResetRequestWithoutAMachineResetsTheCore) {
  Rig r;
  r.cpu.call("setup_irqs", {5, 0});
  EXPECT_THROW(r.cpu.call("request_reset", {}, kMs), std::runtime_error);
  EXPECT_EQ(r.cpu.nvic().prigroup(), 0u);  // NVIC back to its reset state
  // The PC stays at the reset handler, so call() must not put back the registers it saved once a
  // reset has happened. The mask drops the Thumb bit, which the vector holds and the PC does not.
  EXPECT_EQ(r.cpu.pc(), r.image.reset_handler() & ~1u);
  EXPECT_EQ(r.run_for(kMs), Stop::Wfi);
  EXPECT_EQ(r.cpu.read_symbol("idle_loops"), 1u);  // booted again
}

// A device that remembers each access and the PC the core reports for it.
struct Probe : Peripheral {
  // Must be set before the first access, since read and write both dereference it; the probe does
  // not own the core.
  Cpu* cpu = nullptr;
  struct Access {
    std::uint32_t offset, value;
    unsigned size;
    std::uint32_t pc;
  };
  std::vector<Access> log;
  const char* name() const override { return "probe"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    log.push_back({offset, 0, size, cpu->current_pc()});
    return 0x12345678;
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    log.push_back({offset, value, size, cpu->current_pc()});
  }
  void reset() override {}
};

TEST(Cpu, DeviceAccessesKeepTheirWidthAndKnowTheirInstruction) {
  Rig r;
  Probe probe;
  probe.cpu = &r.cpu;
  r.bus.map(0x40013000, 0x400, probe);
  r.cpu.call("poke8", {0x4001300C, 0xAB});
  r.cpu.call("poke16", {0x4001300C, 0xABCD});
  EXPECT_EQ(r.cpu.call("peek", {0x40013008}), 0x12345678u);
  ASSERT_EQ(probe.log.size(), 3u);
  EXPECT_EQ(probe.log[0].size, 1u);
  EXPECT_EQ(probe.log[0].value, 0xABu);
  EXPECT_EQ(probe.log[1].size, 2u);
  EXPECT_EQ(probe.log[1].value, 0xABCDu);
  EXPECT_EQ(probe.log[2].size, 4u);
  EXPECT_EQ(probe.log[2].offset, 8u);
  EXPECT_EQ(r.cpu.current_pc(), r.cpu.pc());  // outside an access
  // The accessing instruction, not the start of its block: uxtb r1, r1; strb r1, [r0].
  EXPECT_EQ(r.image.symbol_for(probe.log[0].pc), "poke8+0x2");
  // read_u32 fetches the aligned word, and bit 1 of the PC picks the halfword: a PC ending in 2
  // shifts by 16 bits, one ending in 0 by none.
  const std::uint16_t insn = static_cast<std::uint16_t>(r.cpu.read_u32(probe.log[1].pc & ~3u) >> (8 * (probe.log[1].pc & 2)));
  EXPECT_EQ(insn & 0xF800, 0x8000) << std::hex << insn;  // strh
}

TEST(Cpu, ReprogrammedFlashRunsTheNewCode) {
  Rig r;
  // The old code has to run once before it is overwritten; without that, a translation kept from
  // an earlier run could not show up as a 6 in the last check.
  EXPECT_EQ(r.cpu.call("add3", {1, 2, 3}), 6u);
  const std::uint16_t movs_r0_7_bx_lr[] = {0x2007, 0x4770};
  r.cpu.write_mem(r.addr("add3"), movs_r0_7_bx_lr, sizeof movs_r0_7_bx_lr);
  EXPECT_EQ(r.cpu.call("add3", {1, 2, 3}), 7u);
}

TEST(Cpu, SystemControlSpaceAsTheFirmwareSeesIt) {
  Rig r;
  EXPECT_EQ(r.cpu.call("peek", {0xE000ED00}), 0x410FC241u);  // CPUID
  EXPECT_EQ(r.cpu.call("peek", {0xE000ED14}), 0x200u);       // CCR: 8-byte stack alignment
  EXPECT_EQ(r.cpu.call("peek", {0xE000ED88}), 0xFu << 20);    // CPACR as the start-up left it
  EXPECT_TRUE(r.rep.unmodelled_.empty());
  EXPECT_EQ(r.cpu.call("peek", {0xE000ED90}), 0u);  // MPU_TYPE: not modelled, reported
  ASSERT_EQ(r.rep.unmodelled_.size(), 1u);
  EXPECT_NE(r.rep.unmodelled_[0].find("0xE000ED90"), std::string::npos);
}

}  // namespace
}  // namespace bench
