#include "tools/byte_io.h"

#include <cerrno>
#include <cstdio>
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

bytes read_file(const std::string& path, uint64_t limit, const char* what, const std::string& leading) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    if (errno == ENOMEM) throw std::bad_alloc();
    throw tool_error("cannot open " + path + ": " + std::strerror(errno));
  }
  struct stat status;
  if (fstat(fileno(file), &status) != 0) {
    int error = errno;
    std::fclose(file);
    throw tool_error("cannot read " + path + ": " + std::strerror(error));
  }
  if (S_ISDIR(status.st_mode)) {
    std::fclose(file);
    throw tool_error("cannot read " + path + ": " + std::strerror(EISDIR) + " (the " + what + " must be a file)");
  }
  auto too_large = [&](const std::string& problem) {
    std::fclose(file);
    return tool_error(path + " holds " + problem);
  };
  if (S_ISREG(status.st_mode) && uint64_t(status.st_size) > limit)
    throw too_large(hex(uint64_t(status.st_size)) + " bytes, more than the " + hex(limit) + " any " + what + " can have");
  bytes data;
  uint8_t chunk[65536];
  size_t got;
  // A device or pipe has no size to check first, so its bytes are counted as they come.
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    if (data.size() + got > limit) throw too_large("more than the " + hex(limit) + " bytes any " + what + " can have");
    data.insert(data.end(), chunk, chunk + got);
    if (data.size() >= leading.size() && std::memcmp(data.data(), leading.data(), leading.size()) != 0) break;
  }
  int error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (error) throw tool_error("cannot read " + path + ": " + std::strerror(error));
  return data;
}

void write_file_atomically(const std::string& path, const bytes& data) {
  std::string temporary = path + ".tmpXXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) throw tool_error("cannot create a file beside " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote <= 0) {
      int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      throw tool_error("cannot write " + path + ": " + std::strerror(error));
    }
    done += size_t(wrote);
  }
  fchmod(fd, 0644);
  if (::close(fd) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw tool_error("cannot write " + path + ": " + std::strerror(error));
  }
}
