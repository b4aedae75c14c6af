// The fatal halt with a formatted message (bounded formatter rules, 1,024 bytes at most).
#pragma once

// Formats into the decompressor's halt buffer, drops one trailing "\n", then
// halt_with_message.
[[noreturn]] void halt_with_formatted_message(const char* format, ...);
