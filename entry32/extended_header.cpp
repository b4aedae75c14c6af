#include "entry32/extended_header.h"
#include "entry32/entry_stage_layout.h"

// Kept even though nothing of ours reads it: loaders look for it through the boot header.
extern "C" __attribute__((used, aligned(4))) const extended_header_record extended_header = extended_header_value;
