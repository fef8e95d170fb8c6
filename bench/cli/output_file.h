// A file a run writes, and what a path names.
//
// An output is written beside its destination under a temporary name and moved into place
// once complete, so that a run that is refused or stops early leaves what was there before,
// and a reader never sees half a file. A symbolic link is followed: the file it names is
// replaced and the link kept. A destination that is not a regular file (/dev/null, a pipe,
// a terminal) is written directly, as there is nothing to move into place.
#pragma once
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <ostream>
#include <string>

namespace bench {

// Throws std::runtime_error with the path and the reason when it cannot be opened or
// written. The reason is the one of the first write that failed, however long before the
// close.
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  // An output never closed (a run refused or stopped by an error) leaves no trace.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::ostream& stream() { return stream_; }
  // Writes what is buffered and moves the file into place.
  void close();

 private:
  // A file buffer that remembers why its first failed write failed.
  class Buffer : public std::filebuf {
   public:
    int error = 0;

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    void note() {
      if (!error) error = errno;
    }
  };

  [[noreturn]] void fail(const char* what, int error);
  std::string path_;         // as given, for messages
  std::string destination_;  // the file moved into place: path_ with its links followed
  std::string temporary_;    // beside it; "" once moved, or for a direct output
  Buffer buffer_;
  std::ostream stream_{&buffer_};
};

// What a path names, so that two spellings of one file are told apart from two files: the
// device and inode of a file that exists, else the absolute path with every link resolved.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool regular = false;    // a regular file (a missing one becomes one when written)
  bool character = false;  // a character device (/dev/null, a terminal)
  std::string resolved;
  bool operator==(const FileIdentity& o) const {
    return exists == o.exists && (exists ? device == o.device && inode == o.inode : resolved == o.resolved);
  }
};

FileIdentity file_identity(const std::string& path);

}  // namespace bench
