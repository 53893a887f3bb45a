#include "dnp3/simulation.hpp"
