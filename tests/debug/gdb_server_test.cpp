// A real gdb-multiarch against the bench's GDB server: breakpoints, backtraces through an
// exception, watchpoints, steps, monitor commands and a fault caught; a debugged run gives
// the same board as an undisturbed one; a broken packet stream gets error replies and never
// stops the bench.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "debug/gdb_session.h"

namespace {

using namespace gdbtest;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(GdbServer, BreakpointBacktraceWatchpointStepAndMonitor) {
  const std::string elf = image("expe_txrx");
  BenchProcess bench({"run", elf, "--gdb", "0", "--gdb-wait", "--for", "10s"});
  ASSERT_NE(bench.port(), 0) << bench.stderr_text();
  const std::string out = run_gdb(bench.port(), elf, {
      "break SysTick_Handler", "continue", "print ticks", "continue", "print ticks", "bt",
      "delete", "watch cptr_trame", "continue", "bt 2", "delete",
      "rwatch expe", "continue", "delete",
      "stepi", "print $pc == SysTick_Handler + 0", "info registers msp psp primask basepri faultmask control",
      "x/x 0x4001300c", "print/x *(unsigned*)0x48000814",
      "monitor status", "monitor press", "monitor time", "monitor frobnicate", "kill"});
  // Two ticks, 10 ms apart; the first one interrupts the start-up's delay in main.
  EXPECT_TRUE(has(out, "Breakpoint 1, SysTick_Handler ()")) << out;
  EXPECT_TRUE(has(out, "$1 = 0")) << out;
  EXPECT_TRUE(has(out, "$2 = 1")) << out;
  EXPECT_TRUE(has(out, "<signal handler called>")) << out;
  EXPECT_TRUE(has(out, " main () at ")) << out;
  // The frame counter moves once the first frame is sent, 2 s in.
  EXPECT_TRUE(has(out, "Old value = 1 '\\001'\nNew value = 2 '\\002'")) << out;
  EXPECT_TRUE(has(out, "#0  send_frame ()")) << out;
  EXPECT_TRUE(has(out, "Hardware read watchpoint 3: expe")) << out;
  EXPECT_TRUE(has(out, "Value = 1 '\\001'")) << out;
  for (const char* r : {"msp ", "psp ", "primask ", "basepri ", "faultmask ", "control "}) EXPECT_TRUE(has(out, r)) << r;
  // SPI1 DR is shown without popping its FIFO; GPIOB ODR reads plainly.
  EXPECT_TRUE(has(out, "0x4001300c:")) << out;
  EXPECT_TRUE(has(out, "board time 4.0")) << out;
  EXPECT_TRUE(has(out, "chip run, supply ")) << out;
  EXPECT_TRUE(has(out, "button pressed at 4.0")) << out;
  EXPECT_TRUE(has(out, "unknown monitor command 'frobnicate'")) << out;
  EXPECT_EQ(bench.wait(), 0) << bench.stderr_text();
}

TEST(GdbServer, AFaultStopsTheDebuggerInItsHandler) {
  const std::string elf = image("expe_txrx");
  BenchProcess bench({"run", elf, "--gdb", "0", "--gdb-wait", "--for", "2s"});
  ASSERT_NE(bench.port(), 0) << bench.stderr_text();
  // A jump to where nothing is: the instruction fetch faults, HardFault is taken.
  const std::string out = run_gdb(bench.port(), elf, {
      "break main", "continue", "set $pc = 0x30000000", "continue", "bt", "print/x $pc", "kill"});
  EXPECT_TRUE(has(out, "Program received signal SIGSEGV")) << out;
  EXPECT_TRUE(has(out, "HardFault_Handler () at")) << out;
  EXPECT_TRUE(has(out, "0x30000000 in ?? ()")) << out;
  bench.wait();
}

// A run with a debugger that stops in the middle of a transmission, steps through it and
// reads SPI1's and SysTick's registers (whose reads by the firmware have side effects)
// gives the same board, to the picosecond, as the run without one.
TEST(GdbServer, SteppingThroughATransmissionChangesNothing) {
  const std::string elf = image("expe_txrx");
  const std::string dir = testing::TempDir();
  const std::string plain = dir + "/gdb_plain_" + std::to_string(getpid()) + ".json";
  const std::string debugged = dir + "/gdb_debugged_" + std::to_string(getpid()) + ".json";
  ASSERT_EQ(std::system((kBench + " run " + elf + " --for 4.5s --json " + plain + " > /dev/null").c_str()), 0);
  BenchProcess bench({"run", elf, "--for", "4.5s", "--json", debugged, "--gdb", "0", "--gdb-wait"});
  ASSERT_NE(bench.port(), 0) << bench.stderr_text();
  const std::string out = run_gdb(bench.port(), elf, {
      "break Transmit_Message", "continue", "next", "next", "step", "stepi", "stepi", "finish", "next",
      "x/8xw 0x40013000", "x/4xw 0xE000E010", "next", "delete", "detach"});
  EXPECT_TRUE(has(out, "Breakpoint 1, Transmit_Message")) << out;
  ASSERT_EQ(bench.wait(), 0) << bench.stderr_text();
  std::ifstream a(plain), b(debugged);
  const auto ja = nlohmann::json::parse(a), jb = nlohmann::json::parse(b);
  EXPECT_EQ(ja["events"], jb["events"]);
  EXPECT_EQ(ja["final"], jb["final"]);
  std::remove(plain.c_str());
  std::remove(debugged.c_str());
}

TEST(GdbServer, BrokenPacketsGetErrorRepliesAndATruncatedStreamEndsTheSessionOnly) {
  BenchProcess bench({"run", image("expe_notxrx"), "--gdb", "0", "--gdb-wait", "--for", "1s"});
  ASSERT_NE(bench.port(), 0) << bench.stderr_text();
  RawClient c(bench.port());
  ASSERT_TRUE(c.connected());
  const struct {
    std::string bytes, reply;
  } cases[] = {
      {"$g#00", "-"},                                     // bad checksum
      {"$m0,4#zz", "-"},                                  // checksum not hexadecimal
      {"$" + std::string(5000, 'a') + "#00", "-"},        // longer than the packet size
      {"$m0800$g#00", "--"},                              // cut short by the next packet
      {framed("mzz,4"), "+" + framed("E01")},             // not an address
      {framed("m"), "+" + framed("E01")},
      {framed("m30000000,4"), "+" + framed("E14")},       // nothing there
      {framed("p99"), "+" + framed("E01")},               // no such register
      {framed("Pf=12"), "+" + framed("E01")},             // wrong width
      {framed("Z0,zz,2"), "+" + framed("E01")},
      {framed("Z2,40013000,4"), "+" + framed("E01")},     // watchpoints are for RAM
      {framed("M20000000,4:12"), "+" + framed("E01")},    // length and data disagree
      {framed("qRcmd,zz"), "+" + framed("E01")},
      {framed("qSomethingNew"), "+" + framed("")},        // unknown: empty reply
      {framed("m0,0"), "+" + framed("")},                 // nothing asked, nothing read
      {framed("M20000000,0:"), "+" + framed("OK")},
      {framed("m8000000,4"), "+$"},                       // still serving
  };
  for (const auto& k : cases) {
    c.send_bytes(k.bytes);
    if (k.reply.empty()) continue;
    const std::string got = c.receive_until(k.reply);
    EXPECT_EQ(got.substr(0, k.reply.size()), k.reply) << k.bytes.substr(0, 40);
  }
  // A read past the end of SRAM gets the bytes up to it (a short reply), not an error.
  c.send_bytes(framed("m2001fffc,8"));
  const std::string tail = c.receive_until("#");
  EXPECT_EQ(tail.find('#'), std::string("+$01234567").size()) << "expected 4 bytes of 8 asked, got " << tail;
  // The debugger goes away in the middle of a packet: the board runs on to its end.
  c.send_bytes("$m0800");
  c.shut();
  EXPECT_EQ(bench.wait(), 0) << bench.stderr_text();
}

}  // namespace
