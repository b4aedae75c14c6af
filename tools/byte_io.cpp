#include "tools/byte_io.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <memory>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/temporary_files.h"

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

// Closes a descriptor however the writing ends.
struct descriptor {
  int fd;
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int was = fd;
    fd = -1;
    return was;
  }
};

const char* kind_of_file(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

// Linux follows at most 40 links in one path name; a longer chain is as good as a loop.
constexpr int links_followed_at_most = 40;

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

std::string output_target(const std::string& path) {
  std::string target = path;
  for (int links = 0;; ++links) {
    struct stat status;
    if (lstat(target.c_str(), &status) != 0) {
      int error = errno;
      if (error != ENOENT) throw tool_error("cannot write " + printable(path) + ": " + std::strerror(error));
      // Nothing there yet (the end of a dangling link included): the file is made, in its folder.
      size_t slash = target.rfind('/');
      std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
      if (stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return target;
      throw tool_error("cannot write " + printable(path) + ": " +
                       (links ? "it leads to " + printable(target) + ", whose" : std::string("its")) +
                       " folder does not exist");
    }
    if (S_ISREG(status.st_mode)) return target;
    if (!S_ISLNK(status.st_mode))
      throw tool_error("cannot write " + printable(path) + ": " +
                       (links ? "it leads to " + printable(target) + ", " : std::string("it is ")) +
                       kind_of_file(status.st_mode) + ", not a regular file");
    if (links == links_followed_at_most)
      throw tool_error("cannot write " + printable(path) + ": " + std::strerror(ELOOP));
    std::string leads_to(PATH_MAX, '\0');
    ssize_t got = readlink(target.c_str(), leads_to.data(), leads_to.size());
    if (got <= 0 || size_t(got) == leads_to.size()) {
      int error = got < 0 ? errno : ENAMETOOLONG;
      throw tool_error("cannot write " + printable(path) + ": the link " + printable(target) + " cannot be read: " +
                       std::strerror(error));
    }
    leads_to.resize(size_t(got));
    // A relative link is read from the folder that holds it.
    size_t slash = target.rfind('/');
    target = leads_to[0] == '/' || slash == std::string::npos ? leads_to : target.substr(0, slash + 1) + leads_to;
  }
}

void write_file_atomically(const std::string& path, const bytes& data) {
  std::string target = output_target(path);
  struct stat status;
  mode_t mode;
  if (stat(target.c_str(), &status) == 0) {
    mode = status.st_mode & 0777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  std::string temporary = target + ".tmpXXXXXX";
  temporary_path held;
  descriptor file{-1};
  {
    stops_held stops;
    file.fd = mkstemp(temporary.data());
    if (file.fd < 0) {
      int error = errno;
      throw tool_error("cannot create a file beside " + printable(target) + ": " + std::strerror(error));
    }
    held.hold(temporary, temporary_path::file);
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t wrote = ::write(file.fd, data.data() + done, data.size() - done);
    if (wrote <= 0) {
      int error = wrote < 0 ? errno : EIO;
      throw tool_error("cannot write " + printable(path) + ": " + std::strerror(error));
    }
    done += size_t(wrote);
  }
  if (fchmod(file.fd, mode) != 0 || ::close(file.release()) != 0) {
    int error = errno;
    throw tool_error("cannot write " + printable(path) + ": " + std::strerror(error));
  }
  stops_held stops;
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    throw tool_error("cannot write " + printable(path) + ": " + std::strerror(error));
  }
  held.let_go();
}
