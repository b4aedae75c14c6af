// The kernel command line, built from the loaded image's load options.
#pragma once

#include "uefi_stub/efi.h"

constexpr u32 command_line_limit = 2047;

// UTF-8, NUL-terminated, at most 2047 bytes of text, in EfiLoaderData pool (never freed).
// Null when the pool is exhausted.
char* build_command_line(EFI_LOADED_IMAGE_PROTOCOL* image);

// When *options / *size hold a valid EFI_LOAD_OPTION record, replaces them by its OptionalData
// (null and 0 when there is none) and prints the two firmware warnings (each once per run).
// Anything else is left unchanged.
void unwrap_load_option(const void** options, u32* size);

// The once-per-run flags of the two firmware warnings.
extern u8 load_option_warned_descriptor;
extern u8 load_option_warned_workaround;
