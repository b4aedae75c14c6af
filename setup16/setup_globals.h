// The setup's boot_params block (in its zeroed data) and short ways to its parts.
#pragma once

#include "common/boot_params.h"

extern "C" boot_params setup_boot_params;

inline boot_header& setup_header() { return setup_boot_params.boot_header; }
inline display_info& setup_display() { return setup_boot_params.display_info; }
inline gsic_info& setup_gsic() { return setup_boot_params.gsic_info; }
