// What the BIOS says about memory (E820h map, E801h and 88h sizes) and the GSIC query; all of it
// goes into the setup's boot_params for the kernel.
#pragma once

#include "setup16/setup_types.h"

void query_memory_size();
// INT 15h AX=E980h, EDX "GSIC": the four returned registers into gsic_info, untested.
void query_gsic();
