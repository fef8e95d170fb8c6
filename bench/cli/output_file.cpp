/*
 * Writes an output file so that its destination changes only once the content is complete: the
 * data goes to a temporary file beside it, which close() renames into place. Something that exists
 * but is no regular file, such as a pipe or device, is written directly. Without a successful
 * close() the temporary file is removed. file_identity() separately gathers what tells whether two
 * paths mean the same file.
 */
#include "cli/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace bench {

namespace {

namespace fs = std::filesystem;

// The path a chain of symbolic links ends at (the last one may name nothing yet).
std::string follow_links(std::string path) {
  // The limit ends a loop of links. A relative target counts from the link's own folder: /x/a
  // pointing to d/b gives /x/d/b.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
  }
  return path;
}

// The permissions a file created by this process gets (umask can only be read by setting it).
mode_t new_file_mode() {
  // With a mask of 022 this gives 0644.
  static const mode_t mode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
  }();
  return mode;
}

}  // namespace

OutputFile::Buffer::int_type OutputFile::Buffer::overflow(int_type c) {
  const int_type r = std::filebuf::overflow(c);
  // The stream keeps only a failure bit, so the buffer notes the error where it happens.
  if (traits_type::eq_int_type(r, traits_type::eof())) note();
  return r;
}

std::streamsize OutputFile::Buffer::xsputn(const char* s, std::streamsize n) {
  const std::streamsize r = std::filebuf::xsputn(s, n);
  if (r < n) note();
  return r;
}

int OutputFile::Buffer::sync() {
  const int r = std::filebuf::sync();
  if (r != 0) note();
  return r;
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)), destination_(follow_links(path_)) {
  struct stat st {};
  const bool exists = stat(destination_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) fail("cannot open", EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    errno = 0;
    if (!buffer_.open(destination_, std::ios::out)) fail("cannot open", errno);
    return;
  }
  const fs::path dest(destination_);
  // Same folder, because rename() cannot cross file systems.
  std::string name = (dest.parent_path() / ("." + dest.filename().string() + ".XXXXXX")).string();
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot open", errno);
  // Set before the next steps so that fail() can remove the file; the destructor does not run when
  // a constructor throws.
  temporary_ = name;
  // The file that is replaced keeps its permissions; a new one gets the usual ones.
  const int chmod_error = fchmod(fd, exists ? st.st_mode & 07777 : new_file_mode()) == 0 ? 0 : errno;
  ::close(fd);
  if (chmod_error) fail("cannot open", chmod_error);
  errno = 0;
  if (!buffer_.open(temporary_, std::ios::out | std::ios::trunc)) fail("cannot open", errno);
}

OutputFile::~OutputFile() {
  if (!temporary_.empty()) std::remove(temporary_.c_str());
}

void OutputFile::close() {
  stream_.flush();
  errno = 0;
  const bool closed = buffer_.close() != nullptr;
  // An error noted earlier takes precedence over that of closing.
  if (!closed) buffer_.error = buffer_.error ? buffer_.error : errno;
  if (!stream_ || !closed || buffer_.error) fail("cannot write", buffer_.error);
  if (temporary_.empty()) return;
  if (std::rename(temporary_.c_str(), destination_.c_str()) != 0) fail("cannot write", errno);
  // The name is no longer ours to remove.
  temporary_.clear();
}

// Never returns. The error comes as an argument because the cleanup may change errno.
void OutputFile::fail(const char* what, int error) {
  if (buffer_.is_open()) buffer_.close();
  if (!temporary_.empty()) std::remove(temporary_.c_str());
  temporary_.clear();
  throw std::runtime_error(std::string(what) + " " + path_ + (error ? std::string(": ") + std::strerror(error) : ""));
}

FileIdentity file_identity(const std::string& path) {
  FileIdentity id;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.regular = S_ISREG(st.st_mode);
    id.character = S_ISCHR(st.st_mode);
  } else {
    // A missing file would be created as a regular one.
    id.regular = true;
  }
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(follow_links(path), ec), ec);
  id.resolved = ec ? fs::absolute(path, ec).lexically_normal().string() : resolved.string();
  return id;
}

}  // namespace bench
