// The board's console on a pseudo-terminal of the host, so that picocom, screen or cat
// can be attached to it as to the USB-serial port of the real board.
//
// The bench owns the master side and writes to it every byte the board's terminal
// decodes (garbage and framing errors included, as a real adapter passes them on). The
// slave side (/dev/pts/N) is set up raw at 115200 8N1, the board's nominal setting, so a
// plain `cat` sees the bytes unchanged.
//
// Like a real adapter with no program on its port, bytes sent while no one has the
// slave open are lost (counted as unheard). Writes never block the emulation: when a
// program holds the port open but does not read and the pty buffer fills up, bytes are
// dropped, with a note when dropping starts and one with the count when it ends.
// The console only transmits: whatever is typed on the port is read and thrown away.
//
// A stable name: the /dev/pts number changes from run to run, so a symbolic link can be
// made to it (a terminal program's configuration then names the link). The link goes
// with the UartPty; a link left by a run that was killed (to a /dev/pts/N that no longer
// exists) is replaced, anything else at that name is left alone.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bench {

class Terminal;

class UartPty {
 public:
  // Opens a new pseudo-terminal; throws std::runtime_error naming the step that failed.
  UartPty();
  ~UartPty();
  UartPty(const UartPty&) = delete;
  UartPty& operator=(const UartPty&) = delete;

  const std::string& path() const { return path_; }  // the slave side, /dev/pts/N

  // Makes `link` a symbolic link to the slave side. Throws std::runtime_error when
  // something other than a stale console link is already there, or the link cannot be made.
  void link_as(const std::string& link);

  // Waits up to `ms` of wall time for a program to open the slave side; true once one has.
  bool wait_for_reader(int ms);

  // Passes every byte the terminal decodes to the pty, after the terminal's existing
  // byte listener (kept). Either may go first: once the UartPty is gone the terminal
  // only calls its own listener.
  void attach(Terminal& terminal);

  // One byte from the board; never blocks.
  void write(std::uint8_t byte);

  // Before closing: waits up to `patience_ms` of wall time for an attached reader to
  // take what is still buffered (closing the master side discards it).
  void drain(int patience_ms);

  std::uint64_t delivered() const { return delivered_; }  // written to the pty
  std::uint64_t unheard() const { return unheard_; }      // no one had the port open
  std::uint64_t dropped() const { return dropped_; }      // the pty buffer was full

  // Notes for the person at the bench ("console: ..."); printed on stderr when unset.
  std::function<void(const std::string&)> on_note;

 private:
  bool reader_attached();  // someone holds the slave open; also drains typed input
  void end_drops();  // notes how many bytes the last run of drops lost
  void note(const std::string& text);

  std::shared_ptr<UartPty*> self_ = std::make_shared<UartPty*>(this);  // null once destroyed
  int master_ = -1;
  std::string path_;
  std::string link_;  // the symbolic link made to path_, if any
  std::uint64_t delivered_ = 0, unheard_ = 0, dropped_ = 0;
  std::uint64_t dropping_since_ = 0;  // dropped_ when the current run of drops began
  bool dropping_ = false;
};

}  // namespace bench
