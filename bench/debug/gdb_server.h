// A GDB remote serial protocol server on localhost for the emulated core: `target remote
// :PORT` (or `target extended-remote`) from gdb-multiarch or arm-none-eabi-gdb, and
// `gdb-remote PORT` from LLDB. The image is already in flash; `load` writes it again.
//
// The server drives the board in short runs and looks at the connection between them,
// about every 10 ms of wall time whatever the board does; while the core is halted
// nothing runs, so virtual time and the whole board stand still. Stop replies tell
// breakpoints, watchpoints, steps, Ctrl-C, faults and lock-ups apart. One debugger at a
// time: a second one is refused at once. A broken stream gets protocol error replies; a
// lost connection detaches the debugger and the board runs on.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cpu/debug_port.h"
#include "debug/rsp_packet.h"
#include "sim/time.h"

namespace bench {

// The board as the server sees it.
class DebugTarget {
 public:
  virtual ~DebugTarget() = default;
  virtual DebugPort& core() = 0;
  // Runs the board for at most `slice` of board time; returns early when the core halts.
  virtual void run(Picos slice) = 0;
  virtual bool finished() const = 0;          // the run reached its end
  virtual std::string failure() const = 0;    // why the run stopped early; "" while it goes on
  virtual std::string fault() const = 0;      // the firmware's first fault or lock-up; "" for none
  virtual int exit_status() const = 0;        // of the bench, once the run has ended
  // A reset from the debugger: the board goes through it now and the core is left
  // halted at the reset vector. Returns what happened, as text.
  virtual std::string reset() = 0;
  // A `monitor` command: the text to show. Throws std::invalid_argument for an unknown one.
  virtual std::string monitor(const std::string& command) = 0;
};

class GdbServer {
 public:
  // Listens on 127.0.0.1:`port`; port 0 takes a free one (see port()).
  GdbServer(DebugTarget& target, int port);
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  int port() const { return port_; }
  // Runs the board to the end of its run, serving whoever attaches. With `wait` nothing
  // runs before a debugger has attached. Returns false when the debugger killed the run.
  bool serve(bool wait);

  // What the server tells the person at the bench (a second debugger refused, packets
  // dropped); nothing when unset.
  std::function<void(const std::string&)> note;

  // Packets a client may send while the core runs (held for when it halts); more are dropped.
  static constexpr std::size_t kMaxHeldPackets = 64;

 private:
  enum class Outcome { Continue, Detach, Kill };

  bool accept_connection(bool block);
  void refuse_connection();
  void serve_refused();
  void drop_connection();
  void wait_for_input();
  void read_input();
  void look_while_running();
  void take(std::vector<RspItem>& items);
  bool serve_halted();
  void run_a_while();
  Outcome handle(const std::string& packet);
  void send(const std::string& payload);
  void send_raw(const std::string& bytes);
  void send_stop_reply();
  void send_exit();
  std::string stop_reply() const;
  void resume(bool step);
  void tell(const std::string& what) const;

  std::string read_registers();
  std::string read_register(unsigned n);
  bool write_register(unsigned n, const std::vector<std::uint8_t>& bytes);
  std::string read_memory(const std::string& args);
  std::string write_memory(const std::string& args);
  std::string point(const std::string& packet, bool insert);
  std::string query(const std::string& packet);
  std::string monitor(const std::string& hex_command);
  std::string vcont(const std::string& packet, bool& resumed);
  Outcome v_packet(const std::string& packet);

  struct Refused {
    int fd;
    std::chrono::steady_clock::time_point until;
    bool told;
  };

  DebugTarget& target_;
  std::vector<Refused> refused_;  // second debuggers, told why and waited for to close
  int listen_fd_ = -1, fd_ = -1, port_ = 0;
  RspReader reader_;
  std::deque<RspItem> pending_;
  std::size_t dropped_ = 0;  // packets sent while the core ran, beyond kMaxHeldPackets
  bool no_ack_ = false, swbreak_ = false, extended_ = false;
  bool peer_closed_ = false;  // the debugger closed its end: what it sent before is answered
  bool running_ = false;    // the debugger waits for a stop reply
  bool free_run_ = false;   // `monitor resume`: the core runs, the debugger waits for nothing
  bool dead_ = false;       // the run is over (failure): a resume gets an exit reply
  bool in_run_ = false;     // reading the connection from inside the core's run
  std::string last_sent_;
};

}  // namespace bench
