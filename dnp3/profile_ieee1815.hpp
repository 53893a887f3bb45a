#pragma once
// Standard DNP3 (IEEE 1815) as a wire profile: "ieee1815".

#include <memory>

#include "dnp3/wire_profile.hpp"

namespace dnp3 {

std::unique_ptr<WireProfile> make_ieee1815_profile();
// The standard's objects and qualifiers, in the walker's terms.
const ObjectCatalogue& ieee1815_catalogue();

}  // namespace dnp3
