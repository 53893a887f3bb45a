#include "dnp3/transport.hpp"

#include <gtest/gtest.h>
