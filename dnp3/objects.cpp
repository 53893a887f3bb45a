#include "dnp3/objects.hpp"
