#include "dnp3/datalink.hpp"
