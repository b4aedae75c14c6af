// The MS-DOS stub header and the PE/COFF headers of the image (as Microsoft's PE/COFF format
// defines them), as the image carries them: PE32, three sections, six data directories.
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) mz_header {
  char e_magic[2];             // "MZ"
  uint8_t unused[0x36];        // no MS-DOS program
  uint32_t dos_header_marker;  // 0x38
  uint32_t e_lfanew;           // 0x3C: offset of the PE signature
};
static_assert(sizeof(mz_header) == 0x40);
static_assert(offsetof(mz_header, dos_header_marker) == 0x38);
static_assert(offsetof(mz_header, e_lfanew) == 0x3C);

struct __attribute__((packed)) coff_file_header {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(coff_file_header) == 20);
static_assert(offsetof(coff_file_header, NumberOfSymbols) == 12);
static_assert(offsetof(coff_file_header, Characteristics) == 18);

struct __attribute__((packed)) pe_data_directory {
  uint32_t VirtualAddress;
  uint32_t Size;
};

constexpr unsigned pe_directory_count = 6;
constexpr unsigned pe_directory_certificate_table = 4;

struct __attribute__((packed)) pe32_optional_header {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint32_t BaseOfData;
  uint32_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint32_t SizeOfStackReserve;
  uint32_t SizeOfStackCommit;
  uint32_t SizeOfHeapReserve;
  uint32_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  pe_data_directory DataDirectory[pe_directory_count];
};
static_assert(sizeof(pe32_optional_header) == 0x90);
// Offsets within the optional header, which the image places at file offset 0x58.
static_assert(offsetof(pe32_optional_header, SizeOfCode) == 0x5C - 0x58);
static_assert(offsetof(pe32_optional_header, AddressOfEntryPoint) == 0x68 - 0x58);
static_assert(offsetof(pe32_optional_header, BaseOfCode) == 0x6C - 0x58);
static_assert(offsetof(pe32_optional_header, ImageBase) == 0x74 - 0x58);
static_assert(offsetof(pe32_optional_header, SectionAlignment) == 0x78 - 0x58);
static_assert(offsetof(pe32_optional_header, MajorImageVersion) == 0x84 - 0x58);
static_assert(offsetof(pe32_optional_header, Win32VersionValue) == 0x8C - 0x58);
static_assert(offsetof(pe32_optional_header, SizeOfImage) == 0x90 - 0x58);
static_assert(offsetof(pe32_optional_header, Subsystem) == 0x9C - 0x58);
static_assert(offsetof(pe32_optional_header, DllCharacteristics) == 0x9E - 0x58);
static_assert(offsetof(pe32_optional_header, LoaderFlags) == 0xB0 - 0x58);
static_assert(offsetof(pe32_optional_header, NumberOfRvaAndSizes) == 0xB4 - 0x58);
static_assert(offsetof(pe32_optional_header, DataDirectory) == 0xB8 - 0x58);

struct __attribute__((packed)) pe_section_header {
  char Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(pe_section_header) == 40);
static_assert(offsetof(pe_section_header, PointerToRawData) == 20);
static_assert(offsetof(pe_section_header, Characteristics) == 36);

// An entry of the certificate table that a Secure Boot signing tool appends (an Authenticode
// signature). Unlike the other directories, that table's directory entry holds a file offset:
// the table lies in the file behind the image and is never loaded. Entries start 8-byte aligned.
struct __attribute__((packed)) win_certificate {
  uint32_t dwLength;  // the entry's bytes, this header included, before the padding to 8
  uint16_t wRevision;
  uint16_t wCertificateType;
};
static_assert(sizeof(win_certificate) == 8);

// Everything in front of the boot header: MS-DOS header, PE signature, COFF header, optional
// header and the three section headers (0x000-0x15F).
struct __attribute__((packed)) image_pe_headers {
  mz_header mz;
  char pe_signature[4];  // "PE\0\0"
  coff_file_header coff;
  pe32_optional_header optional;
  pe_section_header sections[3];
};
static_assert(sizeof(image_pe_headers) == 0x160);
static_assert(offsetof(image_pe_headers, pe_signature) == 0x40);
static_assert(offsetof(image_pe_headers, coff) == 0x44);
static_assert(offsetof(image_pe_headers, optional) == 0x58);
static_assert(offsetof(image_pe_headers, sections) == 0xE8);

constexpr uint16_t pe_machine_i386 = 0x014C;
constexpr uint16_t pe32_magic = 0x010B;
constexpr uint16_t pe_subsystem_efi_application = 10;
constexpr uint16_t pe_dll_nx_compatible = 0x0100;
// Executable image, line numbers stripped, 32-bit machine, debug information stripped; the
// relocations-stripped flag stays clear: the image runs at any address.
constexpr uint16_t pe_image_characteristics = 0x0306;
constexpr uint32_t pe_section_setup = 0x42000040;  // initialised data, discardable, readable
constexpr uint32_t pe_section_text = 0x60000020;   // code, executable, readable
constexpr uint32_t pe_section_data = 0xC0000040;   // initialised data, readable, writable
