// The connection as clients use and misuse it: a client that floods the server while the
// core runs, a second debugger, monitor output framing, extended mode's run and a reset
// from the debugger.
#include <gtest/gtest.h>

#include <cstdlib>

#include "debug/gdb_session.h"

namespace {

using namespace gdbtest;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string hex(const std::string& text) {
  std::string out;
  char b[3];
  for (const unsigned char c : text) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST(GdbConnection, AClientSendingWhileTheCoreRunsCostsBoundedMemoryAndItsCtrlCIsAnswered) {
  // Under AddressSanitizer freed memory is held back for a while (up to 256 MB): not here,
  // where the bench's memory is measured.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", ((asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=0").c_str(), 1);
  BenchProcess bench({"run", image("expe_txrx"), "--gdb", "0", "--gdb-wait", "--for", "1000000s"});
  ASSERT_NE(bench.port(), 0) << bench.stderr_text();
  RawClient c(bench.port());
  ASSERT_TRUE(c.connected());
  c.send_bytes(framed("QStartNoAckMode"));
  ASSERT_TRUE(has(c.receive_until("$OK"), "$OK"));
  c.send_bytes(framed("c"));
  const std::size_t before = bench.resident_bytes();
  // 32 MB of memory reads, sent without waiting for any reply while the core runs.
  std::string burst;
  for (int i = 0; i < 1 << 16; ++i) burst += framed("m8000000,4");
  constexpr int kBursts = 32;
  for (int i = 0; i < kBursts; ++i) c.send_bytes(burst);
  const std::size_t after = bench.resident_bytes();
  c.send_bytes("\x03");
  const std::string got = c.receive_until("$T02");
  EXPECT_TRUE(has(got, "$T02")) << "no stop reply to Ctrl-C after a flood; got " << got.substr(0, 200);
  EXPECT_LT(after, before + (8u << 20)) << "the bench grew from " << before / 1e6 << " MB to " << after / 1e6
                                        << " MB while " << kBursts * burst.size() / 1e6 << " MB were sent";
  c.send_bytes(framed("k"));
  EXPECT_EQ(bench.wait(), 0) << bench.stderr_text();
  EXPECT_TRUE(has(bench.stderr_text(), "packets the debugger sent while the core ran were dropped"))
      << bench.stderr_text();
}

// A continue and its Ctrl-C in one read, a kill and the end of the connection in one read:
// each is acted on (the board would otherwise run on, for a million seconds here).
TEST(GdbConnection, WhatArrivesTogetherIsAllActedOn) {
  BenchProcess bench({"run", image("expe_txrx"), "--gdb", "0", "--gdb-wait", "--for", "1000000s"});
  ASSERT_NE(bench.port(), 0) << bench.stderr_text();
  RawClient c(bench.port());
  c.send_bytes(framed("QStartNoAckMode"));
  ASSERT_TRUE(has(c.receive_until("$OK"), "$OK"));
  c.send_bytes(framed("c") + "\x03");
  EXPECT_TRUE(has(c.receive_until("$T02"), "$T02"));
  c.send_bytes(framed("k"));
  c.shut();
  EXPECT_EQ(bench.wait(), 0) << bench.stderr_text();
}

TEST(GdbConnection, ASecondDebuggerIsRefusedAtOnceAndTheFirstGoesOn) {
  BenchProcess bench({"run", image("expe_txrx"), "--gdb", "0", "--gdb-wait", "--for", "10s"});
  ASSERT_NE(bench.port(), 0) << bench.stderr_text();
  RawClient first(bench.port());
  first.send_bytes(framed("?"));
  EXPECT_TRUE(has(first.receive_until("#"), "$T02"));
  RawClient second(bench.port());
  second.send_bytes(framed("qSupported"));
  const std::string refusal = second.receive_until("first#");
  EXPECT_TRUE(has(refusal, "$E.another debugger is attached to this board; detach it first#")) << refusal;
  first.send_bytes(framed("m8000000,4"));
  EXPECT_EQ(first.receive_until("#").substr(0, 2), "+$");
  first.send_bytes(framed("D"));
  EXPECT_TRUE(has(first.receive_until("OK"), "OK"));
  EXPECT_EQ(bench.wait(), 0) << bench.stderr_text();
  EXPECT_TRUE(has(bench.stderr_text(), "a second debugger was refused")) << bench.stderr_text();
}

// As probe servers do: the text as console output ('O' packets), then OK, or an error
// that stops a script.
TEST(GdbConnection, MonitorOutputIsConsoleOutputThenOkOrAnError) {
  BenchProcess bench({"run", image("expe_notxrx"), "--gdb", "0", "--gdb-wait", "--for", "1s"});
  ASSERT_NE(bench.port(), 0) << bench.stderr_text();
  RawClient c(bench.port());
  c.send_bytes(framed("qRcmd," + hex("time")));
  EXPECT_EQ(c.receive_until("$OK#9a"), "+" + framed("O" + hex("board time 0.000000000 s\n")) + framed("OK"));
  c.send_bytes(framed("qRcmd," + hex("frobnicate")));
  const std::string got = c.receive_until("$E01#a6");
  EXPECT_TRUE(has(got, "+$O" + hex("unknown monitor command 'frobnicate'"))) << got;
  EXPECT_TRUE(has(got, framed("E01"))) << got;
  c.send_bytes(framed("D"));
  EXPECT_EQ(bench.wait(), 0) << bench.stderr_text();
}

TEST(GdbConnection, ExtendedModeRunsTheImageAgainAndAResetHaltsTheCoreAtItsVector) {
  const std::string elf = image("expe_txrx");
  BenchProcess bench({"run", elf, "--gdb", "0", "--gdb-wait", "--for", "10s"});
  ASSERT_NE(bench.port(), 0) << bench.stderr_text();
  std::string cmd = "timeout 120 gdb-multiarch -nx -batch -ex 'set confirm off' -ex 'target extended-remote :" +
                    std::to_string(bench.port()) + "'";
  for (const char* c : {"break SysTick_Handler", "continue", "delete", "monitor reset halt", "print $pc",
                        "maintenance flush register-cache", "print $pc", "stepi", "monitor time", "start",
                        "monitor time", "kill"})
    cmd += std::string(" -ex '") + c + "'";
  const std::string out = run_command(cmd + " " + elf + " 2>&1");
  // The reset is done at once: after the flush gdb reads the reset vector; the board went
  // through the 1 ms reset pulse.
  EXPECT_TRUE(has(out, "reset at 2.01")) << out;
  EXPECT_TRUE(has(out, "the core is halted at its reset vector")) << out;
  EXPECT_TRUE(has(out, "$2 = (void (*)(void)) 0x8000230 <Reset_Handler()>") ||
              has(out, "<Reset_Handler()>\n")) << out;
  EXPECT_TRUE(has(out, "board time 2.011")) << out;
  // `start` resets the board and runs it to main.
  EXPECT_TRUE(has(out, "Temporary breakpoint 2, main ()")) << out;
  EXPECT_FALSE(has(out, "Remote connection closed")) << out;
  EXPECT_EQ(bench.wait(), 0) << bench.stderr_text();
}

}  // namespace
