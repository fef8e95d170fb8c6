// How models tell what went wrong. A guest error is the firmware misusing the hardware
// (a write to a read-only field, a peripheral used with its clock off, an unmapped
// address); an unmodelled feature is the bench not knowing what the hardware would do.
// The machine adds the firmware's PC and symbol and, in strict mode, stops the run.
#pragma once
#include <string>
#include <vector>

namespace bench {

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void guest_error(const std::string& what) = 0;
  virtual void unmodelled(const std::string& what) = 0;
  // Something the hardware tolerates silently but a person may want to know, such as an
  // access to a block whose bus clock is off. Never fails a run.
  virtual void notice(const std::string& what) { (void)what; }

  // A debugger looking at registers is not the firmware using them: while quiet, reports
  // are dropped.
  bool quiet() const { return quiet_; }
  void set_quiet(bool q) { quiet_ = q; }

 private:
  bool quiet_ = false;
};

// Used by model tests: remembers the last messages.
class RecordingReporter : public Reporter {
 public:
  void guest_error(const std::string& what) override { errors.push_back(what); }
  void unmodelled(const std::string& what) override { unmodelled_.push_back(what); }
  void notice(const std::string& what) override { notices.push_back(what); }
  std::vector<std::string> errors;
  std::vector<std::string> unmodelled_;
  std::vector<std::string> notices;
};

}  // namespace bench
