// The boot_params block that all decompressor code reads and writes. Set by unpacker_main, and
// by the UEFI stub before it unpacks.
#pragma once

#include "common/boot_params.h"

extern boot_params* active_boot_params;
