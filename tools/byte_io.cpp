/*
 * Loads files whole into memory and replaces them by way of a temporary that is renamed at the
 * end, reporting failed opens, reads and writes as tool_error.
 */
#include "tools/byte_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

bytes read_file(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw tool_error("cannot open " + path + ": " + std::strerror(errno));
  bytes data;
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) data.insert(data.end(), chunk, chunk + got);
  // fread returns 0 both at the end of the file and on an error; the flag must be taken before
  // fclose ends the stream.
  bool failed = std::ferror(file);
  std::fclose(file);
  if (failed) throw tool_error("cannot read " + path);
  return data;
}

void write_file_atomically(const std::string& path, const bytes& data) {
  // Rename replaces a file in one step only within one filesystem, hence the same directory.
  std::string temporary = path + ".tmpXXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) throw tool_error("cannot create a file beside " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote <= 0) {
      // Saved first, since close and unlink may overwrite errno.
      int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      throw tool_error("cannot write " + path + ": " + std::strerror(error));
    }
    // A write may take fewer bytes than asked.
    done += size_t(wrote);
  }
  // mkstemp creates the file for its owner alone.
  fchmod(fd, 0644);
  if (::close(fd) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw tool_error("cannot write " + path + ": " + std::strerror(error));
  }
}
