// Routines entered from assembly (setup_entry_target.cpp): their signatures are fixed here.
#pragma once

#include "setup16/setup_types.h"

// The setup program's main sequence, called by setup_entry once the stack is set, CS equals
// DS, the signature was found and the zeroed data cleared. It never returns.
extern "C" [[noreturn]] void setup_main();

// setup_signature: the last initialised word of the program, at setup offset 0x3B98. A loader
// that loaded less than that leaves it out, and setup_entry refuses to run.
constexpr u32 setup_signature_value = 0x5A5AAA55;
extern "C" const u32 setup_signature;
