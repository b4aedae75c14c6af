#include "tools/byte_io.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

namespace {

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};

}  // namespace

bytes read_file(const std::string& path, uint64_t limit, const char* what, const std::string& leading) {
  std::unique_ptr<FILE, file_closer> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    int error = errno;
    if (error == ENOMEM) throw std::bad_alloc();
    throw tool_error("cannot open " + printable(path) + ": " + std::strerror(error));
  }
  struct stat status;
  if (fstat(fileno(file.get()), &status) != 0) {
    int error = errno;
    throw tool_error("cannot read " + printable(path) + ": " + std::strerror(error));
  }
  if (S_ISDIR(status.st_mode))
    throw tool_error("cannot read " + printable(path) + ": " + std::strerror(EISDIR) + " (the " + what + " must be a file)");
  auto too_large = [&](const std::string& problem) { return tool_error(printable(path) + " holds " + problem); };
  if (S_ISREG(status.st_mode) && uint64_t(status.st_size) > limit)
    throw too_large(hex(uint64_t(status.st_size)) + " bytes, more than the " + hex(limit) + " any " + what + " can have");
  bytes data;
  uint8_t chunk[65536];
  size_t got;
  // A device or pipe has no size to check first, so its bytes are counted as they come.
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    if (data.size() + got > limit) throw too_large("more than the " + hex(limit) + " bytes any " + what + " can have");
    data.insert(data.end(), chunk, chunk + got);
    if (data.size() >= leading.size() && std::memcmp(data.data(), leading.data(), leading.size()) != 0) break;
  }
  int error = std::ferror(file.get()) ? errno : 0;
  file.reset();
  if (error) throw tool_error("cannot read " + printable(path) + ": " + std::strerror(error));
  return data;
}
