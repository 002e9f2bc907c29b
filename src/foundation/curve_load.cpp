// The curve store's loads: the whole file read afresh, or only the rows after
// the last complete one when the file is the one loaded before and has only
// grown.
#include "foundation/curve.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/curve_parts.h"

namespace qv::foundation {
namespace fs = std::filesystem;

using namespace curve_parts;

namespace {

// Bytes before the last complete row that a refresh compares to tell an
// append from a rewrite.
constexpr std::size_t kKnownTail = 256;

// An open file, closed on every way out.
class OpenFile {
 public:
  explicit OpenFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Bytes of a file in a buffer that is not cleared first: a full load reads megabytes.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// The bytes from offset to the end of the file, at most limit of them;
// expected sizes the buffer. False on a read error.
bool read_range(int fd, std::uint64_t offset, std::uint64_t expected, FileBytes& out,
                std::uint64_t limit = UINT64_MAX) {
  // One byte more than expected sees the end without growing the buffer.
  std::size_t capacity = static_cast<std::size_t>(std::min(expected, limit)) + 1;
  out.data.reset(new char[capacity]);
  out.size = 0;
  while (out.size < limit) {
    if (out.size == capacity) {
      capacity *= 2;
      std::unique_ptr<char[]> larger(new char[capacity]);
      std::memcpy(larger.get(), out.data.get(), out.size);
      out.data = std::move(larger);
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity - out.size, limit - out.size));
    const ssize_t got =
        ::pread(fd, out.data.get() + out.size, want, static_cast<off_t>(offset + out.size));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    out.size += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

CurveStore::Load CurveStore::load_if_changed() {
  auto signature_of = [](const struct stat& info) -> std::optional<Signature> {
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return Signature{
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
        static_cast<std::uintmax_t>(info.st_size), static_cast<std::uint64_t>(info.st_dev),
        static_cast<std::uint64_t>(info.st_ino)};
  };
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return Load::kFailed;
  auto signature = signature_of(info);
  if (!signature) return Load::kFailed;
  if (signature_ && *signature_ == *signature) return Load::kUnchanged;
  // The descriptor's own identity and size from here on: the path may be
  // renamed over in between.
  OpenFile file(path_);
  if (file.fd() < 0 || ::fstat(file.fd(), &info) != 0) return Load::kFailed;
  signature = signature_of(info);
  if (!signature) return Load::kFailed;
  const Load grown = load_appended(file.fd(), *signature);
  if (grown != Load::kUnchanged) return grown;
  return load_all(file.fd(), *signature);
}

// The whole file, read afresh.
CurveStore::Load CurveStore::load_all(int fd, const Signature& signature) {
  FileBytes bytes;
  if (!read_range(fd, 0, signature.size, bytes)) return Load::kFailed;
  const std::string_view whole = bytes.view();
  const std::string_view csv = strip_bom(whole);
  const std::size_t bom = whole.size() - csv.size();
  std::vector<CurvePoint> points;
  points.reserve(csv.size() / 120 + 1);
  Layout layout;
  RowMark mark;
  if (!read_rows(csv, layout, points, mark)) return Load::kFailed;
  points_ = std::move(points);
  signature_ = signature;
  newest_time_ = mark.newest;
  for (std::size_t i = mark.points; i < points_.size(); ++i) {
    newest_time_ = newest_time_ ? std::max(*newest_time_, points_[i].time) : points_[i].time;
  }
  known_.reset();
  if (layout.known && layout.header_end <= mark.offset) {
    Known known;
    known.device = signature.device;
    known.inode = signature.inode;
    known.size = whole.size();
    known.offset = bom + mark.offset;
    known.head = whole.substr(0, bom + layout.header_end);
    const std::size_t tail = std::min<std::size_t>(kKnownTail, known.offset);
    known.tail = whole.substr(known.offset - tail, tail);
    known.layout = layout;
    known.points = mark.points;
    known.newest = mark.newest;
    known_ = std::move(known);
  }
  return Load::kLoaded;
}

// Only the rows after the last complete one, when the file is the one loaded
// before and has only grown: same device and inode, larger, with the header
// and the bytes before that row unchanged. kUnchanged when that does not hold
// and the file must be read whole.
CurveStore::Load CurveStore::load_appended(int fd, const Signature& signature) {
  if (!known_ || known_->device != signature.device || known_->inode != signature.inode ||
      signature.size <= known_->size) {
    return Load::kUnchanged;
  }
  Known& known = *known_;
  FileBytes head;
  if (!read_range(fd, 0, known.head.size(), head, known.head.size()) || head.view() != known.head) {
    return Load::kUnchanged;
  }
  const std::uint64_t from = known.offset - known.tail.size();
  FileBytes bytes;
  if (!read_range(fd, from, signature.size - from, bytes)) return Load::kFailed;
  const std::string_view read = bytes.view();
  if (read.size() < known.tail.size() || read.substr(0, known.tail.size()) != known.tail) {
    return Load::kUnchanged;
  }
  const std::string_view csv = read.substr(known.tail.size());
  std::vector<CurvePoint> points;
  Layout layout = known.layout;
  RowMark mark{0, 0, known.newest};
  if (!read_rows(csv, layout, points, mark)) return Load::kFailed;

  // The rows after the last complete one are read again with the new bytes.
  points_.erase(points_.begin() + static_cast<std::ptrdiff_t>(known.points), points_.end());
  points_.insert(points_.end(), std::make_move_iterator(points.begin()),
                 std::make_move_iterator(points.end()));
  signature_ = signature;
  newest_time_ = mark.newest;
  for (std::size_t i = known.points + mark.points; i < points_.size(); ++i) {
    newest_time_ = newest_time_ ? std::max(*newest_time_, points_[i].time) : points_[i].time;
  }
  if (mark.offset > 0) {
    const std::uint64_t offset = known.offset + mark.offset;
    const std::size_t tail = std::min<std::size_t>(kKnownTail, offset - from);
    known.tail = std::string(read.substr(offset - from - tail, tail));
    known.offset = offset;
    known.points += mark.points;
    known.newest = mark.newest;
  }
  known.size = from + read.size();
  return Load::kLoaded;
}

bool CurveStore::refresh(std::string_view /*range_name*/) {
  return load_if_changed() == Load::kLoaded;
}

}  // namespace qv::foundation
