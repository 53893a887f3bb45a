#pragma once
// The standard (IEEE 1815) outstation: how it answers one master connection over the shared point
// database. Events leave the buffer only once the master confirms the response that carried them;
// a response larger than one fragment goes out a fragment per confirm; controls may be selected
// before they operate; events can be reported unasked once the master enables it.

#include <chrono>
#include <cstddef>
#include <memory>

#include "dnp3/outstation_session.hpp"

namespace dnp3 {
struct ConnectionContext;
}

namespace dnp3::ieee1815 {

struct OutstationTimings {
  // How long a response that asks for a confirm waits for it before the outstation gives up on it
  // (a solicited one's events stay buffered for the next read; an unsolicited one is sent again).
  std::chrono::milliseconds confirm_timeout{5000};
  // How long a selected control waits for its operate.
  std::chrono::milliseconds select_timeout{10000};
  // How often new events are looked for while unsolicited reporting is on and nothing waits.
  std::chrono::milliseconds unsolicited_check{50};
  // The largest fragment the outstation sends.
  std::size_t max_fragment_size = 2048;
};

std::unique_ptr<OutstationSession> make_outstation_session(ConnectionContext& context,
                                                           const OutstationTimings& timings = {});

}  // namespace dnp3::ieee1815
