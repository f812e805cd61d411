// Filled in as the calls are needed.
#pragma once
#include "w32_types.h"
