/*
 * Feeds one ExecutionProfile from two sides: the core reports to it as its observer, and a log
 * listener passes on each change of supply current or power mode with the program counter at that
 * moment.
 */
#include "lab/profile_recorder.h"

#include "board/machine.h"
#include "cpu/cpu.h"

namespace bench {

ProfileRecorder::ProfileRecorder(Machine& m) : m_(m), profile_(std::make_unique<ExecutionProfile>(m.image())) {
  m.cpu().observe(profile_.get());
  // The log has no unsubscribe: the listener outlives the recorder and then does nothing.
  struct State {
    Currents amps;
    ChipPowerMode mode;
  };
  // An event brings the current or the mode, not both, so the last value of each is kept, starting
  // from the board's present state.
  auto state = std::make_shared<State>(State{m.current().at(m.now()), power_mode(m.mode())});
  profile_->current(m.now(), state->amps, state->mode, m.cpu().current_pc(), false);
  m.log().subscribe([this, alive = std::weak_ptr<bool>(alive_), state](const Event& e) {
    if (alive.expired()) return;
    if (e.kind() == EventKind::current) state->amps = e.current().amps;
    else if (e.kind() == EventKind::mode) state->mode = power_mode(e.mode().mode);
    else return;
    profile_->current(e.t, state->amps, state->mode, m_.cpu().current_pc(), m_.cpu().in_device_access());
  });
}

// The core holds a raw pointer to the profile, so it is detached before the members go.
ProfileRecorder::~ProfileRecorder() { m_.cpu().observe(nullptr); }

void ProfileRecorder::finish() { profile_->finish(m_.now()); }

}  // namespace bench
