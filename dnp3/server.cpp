#include "dnp3/server.hpp"
