/*
 * Zero-initialised static storage: the pointer is null until it is set.
 */
#include "decompressor/active_boot_params.h"

boot_params* active_boot_params;
