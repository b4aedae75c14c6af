// The VESA driver (row 1 of video_drivers): lists the VBE text modes and linear-framebuffer
// graphics modes under the numbers VESA mode + 0x200 and sets them, describing a framebuffer in
// display_info. The two information blocks follow the VBE standard's layout.
#pragma once

#include "setup16/video_modes.h"

// Controller information (VBE function 00h), in the 256-byte layout: the signature slot is
// left zero, so the BIOS is not asked for the VBE 2.0 extension.
struct __attribute__((packed)) VbeInfoBlock {
  char VbeSignature[4];
  u16 VbeVersion;
  u32 OemStringPtr;
  u8 Capabilities[4];
  u16 VideoModePtr[2];  // offset, segment
  u16 TotalMemory;      // 64 KiB units
  u16 OemSoftwareRev;
  u32 OemVendorNamePtr;
  u32 OemProductNamePtr;
  u32 OemProductRevPtr;
  u8 Reserved[222];
};
static_assert(sizeof(VbeInfoBlock) == 256);
static_assert(offsetof(VbeInfoBlock, VbeVersion) == 4);
static_assert(offsetof(VbeInfoBlock, Capabilities) == 10);
static_assert(offsetof(VbeInfoBlock, VideoModePtr) == 14);
static_assert(offsetof(VbeInfoBlock, TotalMemory) == 18);

// Mode information (VBE function 01h).
struct __attribute__((packed)) ModeInfoBlock {
  u16 ModeAttributes;
  u8 WinAAttributes;
  u8 WinBAttributes;
  u16 WinGranularity;
  u16 WinSize;
  u16 WinASegment;
  u16 WinBSegment;
  u32 WinFuncPtr;
  u16 BytesPerScanLine;
  u16 XResolution;
  u16 YResolution;
  u8 XCharSize;
  u8 YCharSize;
  u8 NumberOfPlanes;
  u8 BitsPerPixel;
  u8 NumberOfBanks;
  u8 MemoryModel;
  u8 BankSize;
  u8 NumberOfImagePages;
  u8 Reserved0;
  u8 RedMaskSize;
  u8 RedFieldPosition;
  u8 GreenMaskSize;
  u8 GreenFieldPosition;
  u8 BlueMaskSize;
  u8 BlueFieldPosition;
  u8 RsvdMaskSize;
  u8 RsvdFieldPosition;
  u8 DirectColorModeInfo;
  u32 PhysBasePtr;
  u8 Reserved1[212];
};
static_assert(sizeof(ModeInfoBlock) == 256);
static_assert(offsetof(ModeInfoBlock, BytesPerScanLine) == 16);
static_assert(offsetof(ModeInfoBlock, XResolution) == 18);
static_assert(offsetof(ModeInfoBlock, YResolution) == 20);
static_assert(offsetof(ModeInfoBlock, NumberOfPlanes) == 24);
static_assert(offsetof(ModeInfoBlock, BitsPerPixel) == 25);
static_assert(offsetof(ModeInfoBlock, MemoryModel) == 27);
static_assert(offsetof(ModeInfoBlock, NumberOfImagePages) == 29);
static_assert(offsetof(ModeInfoBlock, RedMaskSize) == 31);
static_assert(offsetof(ModeInfoBlock, RsvdFieldPosition) == 38);
static_assert(offsetof(ModeInfoBlock, PhysBasePtr) == 40);

// ModeAttributes bits.
constexpr u16 vbe_mode_supported = 0x01;
constexpr u16 vbe_mode_bios_text = 0x04;
constexpr u16 vbe_mode_colour = 0x08;
constexpr u16 vbe_mode_graphics = 0x10;
constexpr u16 vbe_mode_linear = 0x80;
// A text mode: supported, BIOS text output, not graphics.
constexpr u16 vbe_text_mask = vbe_mode_supported | vbe_mode_bios_text | vbe_mode_graphics;
constexpr u16 vbe_text_value = vbe_mode_supported | vbe_mode_bios_text;
// A framebuffer mode: supported, colour, graphics, linear framebuffer.
constexpr u16 vbe_framebuffer_bits =
    vbe_mode_supported | vbe_mode_colour | vbe_mode_graphics | vbe_mode_linear;
constexpr u8 vbe_memory_packed_pixel = 4;
constexpr u8 vbe_memory_direct_colour = 6;
constexpr u16 vbe_use_linear_framebuffer = 0x4000;  // in BX of function 02h
constexpr u16 vbe_success = 0x004F;

// Both blocks, last in the setup's zeroed data, the controller block first: a BIOS that answers
// function 00h with the 512-byte block of VBE 2.0 although the signature slot was zero spills
// only into the mode block, which is cleared before every use, and not into the heap behind it
// (where the saved screen lies by then). One object keeps that order whatever the compiler emits.
struct vbe_block_area {
  VbeInfoBlock controller;
  ModeInfoBlock mode;
};
static_assert(offsetof(vbe_block_area, mode) == 256);
extern "C" vbe_block_area vbe_blocks;
inline constexpr VbeInfoBlock& vbe_controller_info = vbe_blocks.controller;
inline constexpr ModeInfoBlock& vbe_mode_info = vbe_blocks.mode;

// The VESA row's probe_modes: the entries go into the setup heap; returns their count.
int vbe_list_modes();
// The VESA row's set_mode: 0 on success, -1 on failure.
int vbe_program_mode(const video_mode_entry* e);
// Called after every successful mode choice; there is nothing to read from the display yet.
void vbe_edid_hook();
