// The stub's own command-line options and the state they set.
#pragma once

#include "uefi_stub/efi.h"

// Option state, written only by apply_stub_options.
extern s32 stub_log_threshold;           // 5 at start; "quiet" 4, efi=debug 10
extern u8 option_noinitrd;               // "noinitrd"
extern u8 option_nochunk;                // efi=...nochunk...
extern s32 option_mem_encrypt;           // mem_encrypt=on 1, =off -1, else 0
extern u8 option_disable_early_pci_dma;  // efi=disable_early_pci_dma

// Parses the options from a private copy of the command line (at most 2047 bytes of it).
// Fails only when the copy cannot be allocated.
EFI_STATUS apply_stub_options(const char* command_line);

// Cuts the option at text (a non-blank byte) in place; *name gets its name, *value its value
// or null. Returns the first non-blank byte of the next option.
char* split_next_param(char* text, char** name, char** value);

// First byte of text that is not a blank (the NUL at the latest).
char* first_non_blank(char* text);
const char* first_non_blank(const char* text);

// True when one comma-separated item of list is exactly word.
bool word_in_list(const char* list, const char* word);

// Character classes of the Latin-1 byte values.
constexpr u8 class_upper = 0x01;
constexpr u8 class_lower = 0x02;
constexpr u8 class_digit = 0x04;
constexpr u8 class_control = 0x08;
constexpr u8 class_punct = 0x10;
constexpr u8 class_space = 0x20;
constexpr u8 class_hex = 0x40;
constexpr u8 class_hard_space = 0x80;
extern const u8 char_class_table[256];

inline bool is_blank(u8 byte) { return (char_class_table[byte] & class_space) != 0; }
