#include "dnp3/types.hpp"

#include <gtest/gtest.h>
