// Little-endian field access on byte buffers, and whole-file reading for the host tools of the
// build (writing: tools/temporary_files.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/little_endian.h"

using bytes = std::vector<uint8_t>;

// Every failure of a tool: the message says what is wrong and, where it can, what to do.
struct tool_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string hex(uint64_t value);

inline uint32_t get_u32(const uint8_t* p) { return load_le32(p); }
inline uint16_t get_u16(const uint8_t* p) { return load_le16(p); }
inline void put_u32(uint8_t* p, uint32_t v) { store_le32(p, v); }
inline void put_u16(uint8_t* p, uint16_t v) { store_le16(p, v); }

// Copies a record out of a buffer; fails when it does not lie wholly inside.
template <class T>
T read_record(const bytes& data, uint64_t offset, const char* what) {
  if (offset > data.size() || data.size() - offset < sizeof(T))
    throw tool_error(std::string(what) + " lies outside the file (offset " + hex(offset) + ")");
  T value;
  std::memcpy(&value, data.data() + offset, sizeof(T));
  return value;
}

template <class T>
void write_record(bytes& data, uint64_t offset, const T& value) {
  if (offset > data.size() || data.size() - offset < sizeof(T))
    throw tool_error("internal error: record written outside its buffer at " + hex(offset));
  std::memcpy(data.data() + offset, &value, sizeof(T));
}

inline uint32_t align_up(uint32_t value, uint32_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Text taken from an input file or the command line, made safe to print: bytes outside printable
// ASCII (DEL included), and the backslash itself, become \xHH, so a file name or a version text
// can never drive the terminal. Every message that quotes such text quotes it through this.
std::string printable(const std::string& text);

// Reads a whole regular file (or a device or pipe) of at most limit bytes. A larger input is
// refused before it is read into memory; what names the input in the message ("kernel", ...).
// A device or pipe whose first bytes are not leading cannot be such a file: its reading stops
// at the first block, which the caller's own parser then refuses with its usual message.
bytes read_file(const std::string& path, uint64_t limit, const char* what, const std::string& leading = {});
