#include "dnp3/transport.hpp"
