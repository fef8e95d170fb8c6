// The per-instruction accounting of a board's run (coverage, the energy profile), wired to
// its core and to its supply current from now on. One recorder per run; it belongs to the
// image loaded at its start.
#pragma once
#include <memory>

#include "power/execution_profile.h"

namespace bench {

class Machine;

class ProfileRecorder {
 public:
  explicit ProfileRecorder(Machine& m);
  ~ProfileRecorder();
  ProfileRecorder(const ProfileRecorder&) = delete;
  ProfileRecorder& operator=(const ProfileRecorder&) = delete;

  // Attributes the run up to now (call at its end; again later to take in more).
  void finish();
  const ExecutionProfile& profile() const { return *profile_; }

 private:
  Machine& m_;
  std::unique_ptr<ExecutionProfile> profile_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace bench
