// An expe-bench run serving the GDB remote protocol on a port it picks itself, and the
// debuggers that talk to it: a real gdb-multiarch or lldb in batch mode, or a raw socket.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace gdbtest {

inline const std::string kBench = std::string(FW_DIR) + "/../bin/expe-bench";
inline std::string image(const char* name) { return std::string(FW_DIR) + "/" + name + ".elf"; }

class BenchProcess {
 public:
  // Starts `expe-bench args...` and reads the port it serves from its standard error.
  explicit BenchProcess(const std::vector<std::string>& args) {
    int err[2];
    if (pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err[1], 2);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      close(err[0]);
      std::vector<char*> argv{const_cast<char*>(kBench.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kBench.c_str(), argv.data());
      _exit(127);
    }
    close(err[1]);
    err_fd_ = err[0];
    const std::string key = "localhost:";
    while (port_ == 0 && read_some(30000)) {
      const auto at = stderr_.find(key);
      const auto end = at == std::string::npos ? at : stderr_.find(' ', at);
      if (end != std::string::npos) port_ = std::stoi(stderr_.substr(at + key.size(), end - at - key.size()));
    }
  }
  ~BenchProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Resident memory of the bench now, in bytes (0 if unknown).
  std::size_t resident_bytes() const {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/status").c_str(), "r");
    if (!f) return 0;
    char line[256];
    std::size_t kib = 0;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
    std::fclose(f);
    return kib * 1024;
  }
  // Exit status, or -1 if the bench has not ended within `seconds`.
  int wait(int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (read_some(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (!read_some(50)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  const std::string& stderr_text() const { return stderr_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{err_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    stderr_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_fd_ = -1, port_ = 0;
  bool exited_ = false;
  std::string stderr_;
};

inline std::string run_command(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// Runs gdb-multiarch in batch mode on `elf`, attached to `port`, with these commands (and
// `after_fault` after them: gdb goes on after a signal); returns what it printed.
inline std::string run_gdb(int port, const std::string& elf, const std::vector<std::string>& commands,
                           const std::vector<std::string>& after_fault = {}) {
  std::string cmd = "timeout 120 gdb-multiarch -nx -batch -ex 'set pagination off' -ex 'set confirm off' -ex "
                    "'target remote :" + std::to_string(port) + "'";
  for (const auto& c : commands) cmd += " -ex '" + c + "'";
  for (const auto& c : after_fault) cmd += " -ex '" + c + "'";
  cmd += " " + elf + " 2>&1";
  return run_command(cmd);
}

// Runs lldb in batch mode on `elf`, connected to `port`, with these commands (a failing
// command does not end the batch); returns what it printed, without the noise of Debian's
// lldb about its missing Python module.
// In batch mode lldb stops at a signal (a fault): `after_fault` are the commands it runs then.
inline std::string run_lldb(int port, const std::string& elf, const std::vector<std::string>& commands,
                            const std::vector<std::string>& after_fault = {}) {
  std::string cmd = "timeout 120 lldb --no-lldbinit -b -O 'settings set interpreter.stop-command-source-on-error false' "
                    "-o 'gdb-remote " + std::to_string(port) + "'";
  for (const auto& c : commands) cmd += " -o '" + c + "'";
  for (const auto& c : after_fault) cmd += " -k '" + c + "'";
  cmd += " " + elf + " 2>&1";
  std::istringstream in(run_command(cmd));
  std::string out, line;
  while (std::getline(in, line))
    if (line.rfind("Traceback", 0) != 0 && line.rfind("  File \"<string>\"", 0) != 0 &&
        line.find("ModuleNotFoundError") == std::string::npos)
      out += line + "\n";
  return out;
}

// A bare TCP connection, for feeding the server bytes no debugger would send.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { shut(); }
  bool connected() const { return fd_ >= 0; }
  void send_bytes(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // What arrives until `ends` is seen (or 10 s pass).
  std::string receive_until(const std::string& ends) {
    std::string got;
    for (int i = 0; i < 200 && got.find(ends) == std::string::npos; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  void shut() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline std::string framed(const std::string& data) {
  unsigned sum = 0;
  for (const char c : data) sum += static_cast<unsigned char>(c);
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
  return "$" + data + tail;
}

}  // namespace gdbtest
