// The same debugging session from gdb-multiarch and from lldb, each in its own words: a
// breakpoint, a step, registers (s0-s31 are the halves of d0-d15), memory around
// registers whose reads have side effects, monitor output as text, detach and re-attach,
// and a firmware fault seen as a stop with the fault registers readable.
#include <gtest/gtest.h>

#include "debug/gdb_session.h"

namespace {

using namespace gdbtest;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

using Runner = std::string (*)(int, const std::string&, const std::vector<std::string>&, const std::vector<std::string>&);

struct Dialect {
  const char* name;
  Runner run;
  // Commands.
  std::string break_at_tick, break_at_main, cont, stepi, where, write_s1, read_d0, read_s0;
  std::string words_systick, words_spi, words_nvic, words_fault_status;
  std::string monitor, detach, kill, jump_nowhere, delete_all;
  // What it prints for them.
  std::string at_tick, stepped, s0_shown, at_fault, exited_3;
};

const Dialect kGdb{
    "gdb-multiarch", run_gdb,
    "break *SysTick_Handler", "break main", "continue", "stepi", "info symbol $pc", "set $s1 = 1.875", "p/x $d0",
    "info registers s0",
    "x/4xw 0xE000E010", "x/8xw 0x40013000", "x/4xw 0xE000E100", "x/2xw 0xE000ED28",
    "monitor ", "detach", "kill", "set $pc = 0x30000000", "delete",
    "Breakpoint 1, SysTick_Handler ()", "SysTick_Handler + 2 in section", "s0             0", "Program received signal SIGSEGV",
    "exited with code 03"};

const Dialect kLldb{
    "lldb", run_lldb,
    "breakpoint set -n SysTick_Handler", "breakpoint set -n main", "process continue", "thread step-inst",
    "register read pc", "register write s1 0x3ff00000", "register read d0", "register read s0",
    "memory read -s4 -fx -c4 0xE000E010", "memory read -s4 -fx -c8 0x40013000", "memory read 0xE000E100",
    "memory read -s4 -fx -c2 0xE000ED28",
    "process plugin packet monitor ", "detach", "kill", "register write pc 0x30000000", "breakpoint delete -f",
    "stop reason = breakpoint 1.1", "SysTick_Handler() + 2 at", "s0 = 0x", "stop reason = signal SIGSEGV",
    ""};  // lldb in batch mode ends before it prints the exit

void PrintTo(const Dialect& d, std::ostream* os) { *os << d.name; }

class Debugger : public testing::TestWithParam<Dialect> {};

double last_board_time(const std::string& out) {
  const auto at = out.rfind("board time ");
  return at == std::string::npos ? -1 : std::stod(out.substr(at + 11));
}

TEST_P(Debugger, BreakpointStepRegistersMemoryMonitorDetachAndReattach) {
  const Dialect& d = GetParam();
  const std::string elf = image("expe_txrx");
  // Long enough that the board, running on after the detach, is still there to attach to
  // (the second session ends it).
  BenchProcess bench({"run", elf, "--gdb", "0", "--gdb-wait", "--for", "1000000s"});
  ASSERT_NE(bench.port(), 0) << bench.stderr_text();
  const std::string out = d.run(bench.port(), elf, {
      d.break_at_tick, d.cont, d.stepi, d.where, d.write_s1, d.read_d0, d.read_s0,
      d.words_systick, d.words_spi, d.words_nvic,
      d.monitor + "time", d.monitor + "frobnicate", d.delete_all, d.detach}, {});
  EXPECT_TRUE(has(out, d.at_tick)) << out;
  EXPECT_TRUE(has(out, d.stepped)) << out;
  // s1 is the upper half of d0: 1.875f there makes d0 the double 1.0.
  EXPECT_TRUE(has(out, "0x3ff0000000000000")) << out;
  EXPECT_TRUE(has(out, d.s0_shown)) << out;
  // SysTick's CTRL (a read clears COUNTFLAG), SPI1's SR and DR, and a 512-byte block
  // around them: all read, none refused.
  for (const char* line : {"0xe000e010:", "0x40013000:", "0x40013010:", "0xe000e100:"})
    EXPECT_TRUE(has(out, line)) << "no memory shown at " << line << "\n" << out;
  EXPECT_FALSE(has(out, "Cannot access memory") || has(out, "memory read failed")) << out;
  // Monitor output as text, not hex; the first tick comes 2.01 s in.
  EXPECT_NEAR(last_board_time(out), 2.01, 0.001) << out;
  EXPECT_FALSE(has(out, "626f617264")) << out;
  EXPECT_TRUE(has(out, "unknown monitor command 'frobnicate'")) << out;

  // The board ran on meanwhile; a debugger attaches again and ends the run.
  const std::string again = d.run(bench.port(), elf, {d.monitor + "time", d.kill}, {});
  EXPECT_GT(last_board_time(again), 2.02) << again;
  EXPECT_EQ(bench.wait(), 0) << bench.stderr_text();
}

TEST_P(Debugger, AFaultIsAStopWithTheFaultRegistersAndTheRunEndsWithTheBenchStatus) {
  const Dialect& d = GetParam();
  const std::string elf = image("expe_txrx");
  BenchProcess bench({"run", elf, "--gdb", "0", "--gdb-wait", "--for", "3s"});
  ASSERT_NE(bench.port(), 0) << bench.stderr_text();
  // A jump to where nothing is: the instruction fetch faults, HardFault is taken.
  const std::string out = d.run(bench.port(), elf, {d.break_at_main, d.cont, d.jump_nowhere, d.cont},
                                {d.words_fault_status, d.delete_all, d.cont});
  EXPECT_TRUE(has(out, d.at_fault)) << out;
  EXPECT_TRUE(has(out, "HardFault_Handler")) << out;
  // CFSR: IBUSERR; HFSR: FORCED.
  EXPECT_TRUE(has(out, "0x00000100") && has(out, "0x40000000")) << out;
  if (!d.exited_3.empty()) {
    EXPECT_TRUE(has(out, d.exited_3)) << out;
  }
  EXPECT_EQ(bench.wait(), 3) << bench.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Clients, Debugger, testing::Values(kGdb, kLldb),
                         [](const testing::TestParamInfo<Dialect>& i) {
                           return std::string(i.param.name) == "lldb" ? "Lldb" : "GdbMultiarch";
                         });

}  // namespace
