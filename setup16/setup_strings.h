// The setup's string and memory helpers: the decompressor's helpers compiled again for the
// setup (offsets in DS = ES = SS).
#pragma once

#include "decompressor/string_helpers.h"
#include "setup16/setup_types.h"
