// How models tell what went wrong. A guest error is the firmware misusing the hardware
// (a write to a read-only field, a peripheral used with its clock off, an unmapped
// address); an unmodelled feature is the bench not knowing what the hardware would do.
// The machine adds the firmware's PC and symbol and, in strict mode, stops the run.
//
// Each report may carry a stable identifier ("stop.no-wakeup-source", "nrf24.max-rt-
// blocks"): the name a scenario expects or forbids and a tool looks for in the JSON, which
// stays when the wording changes. A report without one gets the machine's generic one.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace bench {

enum class ReportLevel { guest_error, unmodelled, notice };

class Reporter {
 public:
  virtual ~Reporter() = default;
  void guest_error(const std::string& what) { report(ReportLevel::guest_error, {}, what); }
  void guest_error(std::string_view id, const std::string& what) { report(ReportLevel::guest_error, id, what); }
  void unmodelled(const std::string& what) { report(ReportLevel::unmodelled, {}, what); }
  void unmodelled(std::string_view id, const std::string& what) { report(ReportLevel::unmodelled, id, what); }
  // Something the hardware tolerates silently but a person may want to know, such as an
  // access to a block whose bus clock is off, or why the board stopped making progress.
  // Never fails a run.
  void notice(const std::string& what) { report(ReportLevel::notice, {}, what); }
  void notice(std::string_view id, const std::string& what) { report(ReportLevel::notice, id, what); }

  // A debugger looking at registers is not the firmware using them: while quiet, reports
  // are dropped.
  bool quiet() const { return quiet_; }
  void set_quiet(bool q) { quiet_ = q; }

 protected:
  // `id` is empty when the report gave none.
  virtual void report(ReportLevel level, std::string_view id, const std::string& what) = 0;

 private:
  bool quiet_ = false;
};

// Used by model tests: remembers the messages and their identifiers.
class RecordingReporter : public Reporter {
 public:
  std::vector<std::string> errors;
  std::vector<std::string> unmodelled_;
  std::vector<std::string> notices;
  std::vector<std::string> ids;  // of every report, in order ("" where none was given)

 protected:
  void report(ReportLevel level, std::string_view id, const std::string& what) override {
    ids.emplace_back(id);
    switch (level) {
      case ReportLevel::guest_error: errors.push_back(what); break;
      case ReportLevel::unmodelled: unmodelled_.push_back(what); break;
      case ReportLevel::notice: notices.push_back(what); break;
    }
  }
};

}  // namespace bench
