/*
 * Gives the shared boot_params block its storage, cleared before setup_main runs.
 */
#include "setup16/setup_globals.h"

#include "setup16/setup_sections.h"

extern "C" {
SETUP_BSS_BOOT_PARAMS boot_params setup_boot_params;
}
