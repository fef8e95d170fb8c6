// A GDB remote serial protocol server on localhost for the emulated core: `target remote
// :PORT` from gdb-multiarch or arm-none-eabi-gdb (the image is already in flash, no `load`).
//
// The server drives the board in slices of board time and looks at the connection
// between them; while the core is halted nothing runs, so virtual time and the whole board
// stand still. Stop replies tell breakpoints, watchpoints, steps, Ctrl-C, faults and
// lock-ups apart. A broken stream gets protocol error replies; a lost connection detaches
// the debugger and the board runs on.
#pragma once
#include <cstdint>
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

 private:
  enum class Outcome { Continue, Detach, Kill };

  bool accept_connection(bool block);
  void drop_connection();
  void read_input(bool block);
  Outcome handle(const std::string& packet);
  void send(const std::string& payload);
  void send_stop_reply();
  std::string stop_reply() const;
  void resume(bool step);

  std::string read_registers();
  std::string read_register(unsigned n);
  bool write_register(unsigned n, const std::vector<std::uint8_t>& bytes);
  std::string read_memory(const std::string& args);
  std::string write_memory(const std::string& args);
  std::string point(const std::string& packet, bool insert);
  std::string query(const std::string& packet);
  std::string monitor(const std::string& hex_command);
  std::string vcont(const std::string& packet, bool& resumed);

  DebugTarget& target_;
  int listen_fd_ = -1, fd_ = -1, port_ = 0;
  RspReader reader_;
  std::vector<RspItem> pending_;
  bool no_ack_ = false, swbreak_ = false;
  bool running_ = false;  // the debugger waits for a stop reply
  bool dead_ = false;     // the run is over (failure): a resume gets an exit reply
  std::string last_sent_;
};

}  // namespace bench
