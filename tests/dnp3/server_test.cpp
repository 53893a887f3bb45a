#include "dnp3/server.hpp"

#include <gtest/gtest.h>
