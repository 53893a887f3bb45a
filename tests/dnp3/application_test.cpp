#include "dnp3/application.hpp"

#include <gtest/gtest.h>
