#include "dnp3/types.hpp"
