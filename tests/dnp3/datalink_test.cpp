#include "dnp3/datalink.hpp"

#include <gtest/gtest.h>
