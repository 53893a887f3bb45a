#include "dnp3/application.hpp"
