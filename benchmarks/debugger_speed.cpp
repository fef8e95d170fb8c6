// The cost of an attached debugger that lets the board run: 20 s of experiment 1 after a
// press on expe_txrx, with no debugger and with a GDB client attached that continues
// (no breakpoint), median of several runs each. The goal is a debugged run at 0.9 or more
// of the plain run's speed; both must end on the very same board (instruction count).
// Then the wall time from a Ctrl-C to its stop reply, with the idle-loop skip and without
// it (the board's slowest pace), over many interrupts at random moments.
//   expe-bench-debugger-speed build/fw [runs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "board/machine.h"
#include "cpu/cpu.h"
#include "debug/gdb_server.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;
constexpr Picos kPress = 1 * kSec, kEnd = 21 * kSec;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The board as the command line's debugger sees it, without its monitor commands.
class Target : public DebugTarget {
 public:
  Target(Machine& m, Picos end) : m_(m), end_(end) {}
  DebugPort& core() override { return m_.cpu(); }
  void run(Picos slice) override { m_.run_until(std::min(end_, m_.now() + slice)); }
  bool finished() const override { return m_.now() >= end_; }
  std::string failure() const override { return m_.failure(); }
  std::string fault() const override { return m_.firmware_fault(); }
  int exit_status() const override { return 0; }
  std::string reset() override { return ""; }
  std::string monitor(const std::string&) override { return ""; }

 private:
  Machine& m_;
  Picos end_;
};

void start_after_press(Machine& m, const std::string& image) {
  m.load(image);
  m.click_at(kPress);
  m.power_on();
  m.run_until(kPress + 300 * kMs);  // the press is read: experiment 1 runs
}

struct Run {
  double wall_s;
  std::uint64_t instructions;
};

Run plain(const std::string& image) {
  Machine m(BoardConfig{.strict = false});
  start_after_press(m, image);
  const auto t0 = Clock::now();
  m.run_until(kEnd);
  return {std::chrono::duration<double>(Clock::now() - t0).count(), m.cpu().instructions()};
}

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(2);
  return fd;
}

// A client that sends `c` and waits for the exit reply: the wall time between the two.
double continue_to_the_end(int port) {
  const int fd = connect_to(port);
  const std::string c = "$c#63";
  const auto t0 = Clock::now();
  (void)::send(fd, c.data(), c.size(), 0);
  std::string got;
  char buf[256];
  while (got.find("$W") == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  return s;
}

Run debugged(const std::string& image) {
  Machine m(BoardConfig{.strict = false});
  start_after_press(m, image);
  Target target(m, kEnd);
  GdbServer server(target, 0);
  double wall = 0;
  std::thread client([&] { wall = continue_to_the_end(server.port()); });
  server.serve(true);
  client.join();
  return {wall, m.cpu().instructions()};
}

void send_text(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), 0); }

void read_until(int fd, const std::string& what) {
  std::string got;
  char buf[256];
  while (got.find(what) == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) std::exit(2);
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Continues, waits 1-30 ms, interrupts: the wall time from Ctrl-C to the stop reply, each time.
std::vector<double> interrupt_latencies(const std::string& image, bool skip, int count) {
  Machine m(BoardConfig{.strict = false, .idle_skip = skip});
  start_after_press(m, image);
  Target target(m, 1000000 * kSec);
  GdbServer server(target, 0);
  std::vector<double> out;
  std::thread client([&] {
    const int fd = connect_to(server.port());
    send_text(fd, "$QStartNoAckMode#b0");
    read_until(fd, "$OK");
    std::mt19937 draw(1);
    for (int i = 0; i < count; ++i) {
      send_text(fd, "$c#63");
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + draw() % 30));
      const auto t0 = Clock::now();
      send_text(fd, "\x03");
      read_until(fd, "$T02");
      out.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    send_text(fd, "$k#6b");
    close(fd);
  });
  server.serve(true);
  client.join();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FW_DIR [runs]\n", argv[0]);
    return 2;
  }
  const std::string image = std::string(argv[1]) + "/expe_txrx.elf";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  std::vector<double> without, with;
  std::uint64_t n_plain = 0, n_debugged = 0;
  for (int i = 0; i < runs; ++i) {
    const Run p = plain(image), d = debugged(image);
    without.push_back(p.wall_s);
    with.push_back(d.wall_s);
    n_plain = p.instructions;
    n_debugged = d.instructions;
  }
  const double board_s = static_cast<double>(kEnd - kPress - 300 * kMs) / kSec;
  std::printf("expe_txrx, experiment 1, %.1f board-s after a press (median of %d runs)\n", board_s, runs);
  std::printf("  no debugger            %8.3f s wall  %7.0fx\n", median(without), board_s / median(without));
  std::printf("  debugger continuing    %8.3f s wall  %7.0fx\n", median(with), board_s / median(with));
  std::printf("  speed with a debugger  %.2f of the speed without\n", median(without) / median(with));
  std::printf("  instructions           %llu without, %llu with%s\n", static_cast<unsigned long long>(n_plain),
              static_cast<unsigned long long>(n_debugged), n_plain == n_debugged ? " (the same)" : "  DIFFERENT");
  for (const bool skip : {true, false}) {
    std::vector<double> l = interrupt_latencies(image, skip, 100);
    std::printf("  Ctrl-C to stop reply%s  median %.1f ms, worst %.1f ms (100 interrupts)\n",
                skip ? "              " : ", --no-skip   ", 1e3 * median(l), 1e3 * *std::max_element(l.begin(), l.end()));
  }
  return n_plain == n_debugged ? 0 : 1;
}
