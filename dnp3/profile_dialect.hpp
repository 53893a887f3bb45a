#pragma once
// The system's own dialect ("tavrin"): the first wire profile, and the one every free function of
// the codec layers speaks.

#include <memory>

#include "dnp3/wire_profile.hpp"

namespace dnp3 {

std::unique_ptr<WireProfile> make_dialect_profile();
// One shared instance for code that has no connection to ask (the free functions of the codecs,
// the tests). Immutable, so sharing it across threads is safe.
const WireProfile& dialect_profile();
// The dialect's objects and qualifiers.
const ObjectCatalogue& dialect_catalogue();

}  // namespace dnp3
