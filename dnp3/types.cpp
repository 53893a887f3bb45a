/*
 * Supplies the outstation's default bind address, meaning all IPv4 interfaces.
 */
#include "dnp3/types.hpp"

namespace dnp3 {

std::string default_bind_addr() {
  return "0.0.0.0";
}

}  // namespace dnp3
