#include "dnp3/client.hpp"

#include <gtest/gtest.h>
