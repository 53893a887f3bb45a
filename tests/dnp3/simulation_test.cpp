#include "dnp3/simulation.hpp"

#include <gtest/gtest.h>
