#include "dnp3/async.hpp"

#include <gtest/gtest.h>
