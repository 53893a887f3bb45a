#include "dnp3/objects.hpp"

#include <gtest/gtest.h>
