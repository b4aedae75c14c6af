// Integer aliases of the setup program: the tree's own.
#pragma once

#include "common/types.h"
