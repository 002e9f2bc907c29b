#pragma once
// The one writer of role and record logs: one JSON document per file, named by
// the writer's time. Two records of the same microsecond never overwrite each
// other and a reader never sees half a record: the text goes to a unique
// temporary file first, which is then linked to the first free name (the stem,
// then stem_1, stem_2, ...) and removed. Linking fails when the name exists, so
// the claim of a name and the appearance of the whole file are one step.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/json.h"

struct stat;

namespace qv::foundation {

// "YYYYMMDD_HHMMSS_ffffff" of an instant in Beijing time.
std::string beijing_record_stem(double epoch);

// Writes `text` as <folder>/<stem><ending>, or <stem>_<n><ending> for the first
// free n >= 1 when that name is taken. The folder must exist. Returns the path
// written. Throws OsError (errno kept) when a step fails; nothing is left behind.
std::filesystem::path write_record_file(const std::filesystem::path& folder,
                                        std::string_view stem, std::string_view text,
                                        std::string_view ending = ".txt");

// The record in the file form (indent 2, non-ASCII kept).
std::filesystem::path write_record_json(const std::filesystem::path& folder,
                                        std::string_view stem, const Json& record,
                                        std::string_view ending = ".txt");

// What tells one version of a file from another: a rewrite through a rename
// gives a new inode, an edit in place a new size or modification time.
struct FileStamp {
  std::uintmax_t inode = 0, size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of one file; nothing when it cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
FileStamp stamp_of(const struct ::stat& info);
// Whether a folder's stamp is old enough to show every later change: a change
// within the same tick of the file system's clock may leave it as it was.
bool stamp_settled(const FileStamp& folder);

// One file of a kept folder listing.
struct ListedFile {
  FileStamp stamp;    // of the file a link leads to
  bool link = false;  // a symbolic link
};

// A folder's entries as last listed, with the changes made since through the
// record writer and remove_record_file.
struct FolderEntries {
  std::map<std::string, ListedFile> files;                  // regular files (and links to them) by name
  std::set<std::pair<std::int64_t, std::string>> by_time;  // (modified_ns, name) of every file
  std::vector<std::string> folders;                         // subfolders (links to folders not included)
  std::uintmax_t own_size = 0;                              // of the files that are no links
};

// Calls `use` with the entries of `folder`, under the keeper's lock (copy what
// is needed and read files afterwards). The listings are shared by the whole
// process and kept while the folder's own stamp stays as it was: adding,
// renaming or removing a file changes it. A listing taken while that stamp is
// less than a second old is listed again on the next call, unless the record
// writer or remove_record_file changed the folder meanwhile (they keep the
// listing up to date); either way it is listed again once the stamp is a
// second old, so a change within one tick of the file system's clock is still
// seen. A file edited in place keeps its listed stamp until the folder is next
// listed. Returns false (use not called) when the folder cannot be opened;
// `listed` tells whether this call listed the folder.
bool with_folder_entries(const std::filesystem::path& folder,
                         const std::function<void(const FolderEntries&)>& use, bool* listed = nullptr);
// How many folder listings with_folder_entries has made in this process.
std::size_t folder_listings_made();

// Removes one file, as std::filesystem::remove does (false when it was not
// there), and keeps the listing of its folder up to date.
bool remove_record_file(const std::filesystem::path& path, std::error_code& ec);

}  // namespace qv::foundation
