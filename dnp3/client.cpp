#include "dnp3/client.hpp"
