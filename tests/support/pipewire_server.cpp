// The private PipeWire server of the tests.  Not built yet: start fails and says so, and
// missing() makes the tests skip.
#include "sound_server.h"

namespace sonvel_test {

std::string PipeWireServer::missing() {
  return "the PipeWire server of the test harness is not built yet";
}

PipeWireServer::~PipeWireServer() = default;

bool PipeWireServer::start(const Options &options) {
  options_ = options;
  error_ = missing();
  return false;
}

void PipeWireServer::stop() {}

void PipeWireServer::kill_hard() {}

bool PipeWireServer::restart() { return start(options_); }

} // namespace sonvel_test
