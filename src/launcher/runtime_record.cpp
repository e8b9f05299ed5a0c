// The record of an installed Java runtime, kept in its directory: what every file held when the
// runtime was extracted (size, SHA-256, whether it was executable) and where every link pointed.
// A runtime is healthy while it still matches its record; one without a record cannot be vouched
// for and counts as damaged.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/beneath.h"
#include "core/cancel.h"
#include "core/fileio.h"
#include "launcher/detail/internal.h"
#include "launcher/launcher.h"

namespace launcher::detail {

namespace fs = std::filesystem;

namespace {

// Takes a snapshot of an extracted runtime directory, turns it into JSON and back, and compares a
// directory with it. RecordRuntime collects the entries and EncodeRuntimeRecord writes them as
// text; RuntimeDamage reads that text back through DecodeRuntimeRecord and checks the disk entry
// by entry, stopping at the first difference. Throughout, a non-empty link field is what tells a
// link from a regular file. The comparison covers the paths the record lists, not whatever else
// lies in the directory.
constexpr int64_t kRuntimeRecordSchema = 1;
// A runtime holds a few thousand files; a record far beyond that is not one of ours.
constexpr size_t kMaxRuntimeRecordBytes = 16u << 20;
// Checked after parsing: the byte limit bounds the parse itself, this one the entries built from
// it.
constexpr size_t kMaxRuntimeRecordEntries = 100000;

// Looks at the owner's bit alone: 0755 and 0700 count as executable, 0644 and 0655 do not.
// Recording and checking both use it, so they agree.
bool Executable(mode_t mode) { return (mode & S_IXUSR) != 0; }

}  // namespace

// The digest of the archive is stored as given, not checked here. The first error ends the walk
// and no partial record is returned.
core::Result<RuntimeRecord> RecordRuntime(const fs::path& dir, std::string_view archive_sha256, std::stop_token stop) {
  RuntimeRecord record;
  record.archive_sha256 = std::string(archive_sha256);
  auto walked = WalkDir(dir, [&](const fs::path& p, bool is_dir, const core::Error* err) -> core::Status {
    if (err) return core::Fail(*err);
    if (is_dir) return core::Ok();
    RETURN_IF_ERROR(core::CheckCancelled(stop));
    const std::string rel = p.lexically_relative(dir).generic_string();
    // The record cannot hold its own digest, so a second pass over a recorded runtime must leave
    // it out.
    if (rel == kRuntimeRecordName) return core::Ok();
    struct stat st {};
    // lstat keeps a link a link; stat would record the file it points to instead.
    if (::lstat(p.c_str(), &st) != 0) return core::Fail(core::Error::FromErrno("lstat " + p.string(), errno));
    RuntimeRecord::Entry e{.path = rel};
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      // A failed read yields an empty path, which would pass for a regular file, so ec has to be
      // checked before the entry is stored.
      e.link = fs::read_symlink(p, ec).string();
      if (ec) return core::Fail(core::Error::FromErrno("readlink " + p.string(), ec.value()));
    } else if (S_ISREG(st.st_mode)) {
      e.size = int64_t(st.st_size);
      e.executable = Executable(st.st_mode);
      e.sha256 = TRY(Sha256File(p, stop));
    } else {
      return core::Ok();  // extraction makes nothing else
    }
    record.entries.push_back(std::move(e));
    return core::Ok();
  });
  if (!walked) return core::Fail(walked.error());
  return record;
}

std::string EncodeRuntimeRecord(const RuntimeRecord& record) {
  core::Json files = core::Json::array();
  for (const auto& e : record.entries) {
    if (!e.link.empty()) {
      files.push_back({{"path", e.path}, {"link", e.link}});
    } else {
      files.push_back({{"path", e.path}, {"size", e.size}, {"sha256", e.sha256}, {"executable", e.executable}});
    }
  }
  return core::DumpIndented(core::Json{{"schemaVersion", kRuntimeRecordSchema},
                                       {"archiveSha256", record.archive_sha256},
                                       {"files", std::move(files)}}) +
         "\n";
}

// One bad entry rejects the whole record, which RuntimeDamage then reports as damage rather than
// as an error.
core::Result<RuntimeRecord> DecodeRuntimeRecord(std::string_view text) {
  // The format nests three containers: the document, the file list and an entry.
  const core::Json doc = TRY(core::ParseJson(text, {.max_bytes = kMaxRuntimeRecordBytes, .max_depth = 4}));
  if (!doc.is_object()) return core::Fail(core::ErrorKind::kInvalidArgument, "runtime record is not a JSON object");
  int64_t schema = 0;
  RETURN_IF_ERROR(core::ReadInt64(doc, "schemaVersion", schema));
  if (schema != kRuntimeRecordSchema) {
    return core::Fail(core::ErrorKind::kInvalidArgument, fmt::format("unsupported runtime record schema {}", schema));
  }
  RuntimeRecord record;
  RETURN_IF_ERROR(core::ReadString(doc, "archiveSha256", record.archive_sha256));
  const core::Json* files = doc.contains("files") ? &doc["files"] : nullptr;
  if (files == nullptr || !files->is_array()) {
    return core::Fail(core::ErrorKind::kInvalidArgument, "runtime record has no file list");
  }
  if (files->size() > kMaxRuntimeRecordEntries) {
    return core::Fail(core::ErrorKind::kInvalidArgument, "runtime record lists too many files");
  }
  for (const auto& f : *files) {
    if (!f.is_object()) return core::Fail(core::ErrorKind::kInvalidArgument, "runtime record entry is not an object");
    RuntimeRecord::Entry e;
    RETURN_IF_ERROR(core::ReadString(f, "path", e.path));
    RETURN_IF_ERROR(core::ReadString(f, "link", e.link));
    RETURN_IF_ERROR(core::ReadInt64(f, "size", e.size));
    RETURN_IF_ERROR(core::ReadString(f, "sha256", e.sha256));
    RETURN_IF_ERROR(core::ReadBool(f, "executable", e.executable));
    // Only plain relative paths that stay inside the runtime directory.
    if (SafeRelPath(e.path) != e.path) {
      return core::Fail(core::ErrorKind::kInvalidArgument,
                        fmt::format("runtime record path {:?} is not allowed", e.path));
    }
    // An empty file is fine (size 0 with a 64-character digest). Only the digest's length is
    // checked here; wrong characters surface later as changed content. For a link, size and digest
    // are ignored.
    if (e.link.empty() && (e.size < 0 || e.sha256.size() != 64)) {
      return core::Fail(core::ErrorKind::kInvalidArgument,
                        fmt::format("runtime record entry {:?} is incomplete", e.path));
    }
    record.entries.push_back(std::move(e));
  }
  return record;
}

// An empty string means healthy, any other text names the first damage found, and an error is
// returned only for cancellation.
core::Result<std::string> RuntimeDamage(const fs::path& dir, std::stop_token stop) {
  if (!FindJavaExecutable(dir)) return std::string("no Java executable");
  auto text = core::ReadFile(dir / std::string(kRuntimeRecordName), {.max_bytes = kMaxRuntimeRecordBytes});
  if (!text) {
    if (text.error().IsErrno(ENOENT)) return std::string("no installation record");
    return "installation record unreadable: " + text.error().Message();
  }
  auto record = DecodeRuntimeRecord(*text);
  if (!record) return "installation record invalid: " + record.error().Message();
  for (const auto& e : record->entries) {
    RETURN_IF_ERROR(core::CheckCancelled(stop));
    const fs::path p = dir / e.path;
    // Decoding judged only the text of the path; a directory on disk may since have been replaced
    // by a link that leads elsewhere.
    if (!core::CheckBeneath(dir, p)) return e.path + ": leaves the runtime directory";
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return e.path + ": " + core::ErrnoText(errno);
    if (!e.link.empty()) {
      std::error_code ec;
      // ec is tested last because read_symlink sets it within this same expression.
      if (!S_ISLNK(st.st_mode) || fs::read_symlink(p, ec).string() != e.link || ec) return e.path + ": link changed";
      continue;
    }
    if (!S_ISREG(st.st_mode)) return e.path + ": not a regular file";
    // Size and mode come before the digest, so a cheap mismatch spares reading the file.
    if (int64_t(st.st_size) != e.size) return e.path + ": size changed";
    // Only a lost bit is damage: recorded true and now 0644 fails, recorded false and now 0755
    // passes.
    if (e.executable && !Executable(st.st_mode)) return e.path + ": not executable";
    auto digest = Sha256File(p, stop);
    if (!digest) {
      // An interrupted check says nothing about the file, so it must not come back as damage.
      if (digest.error().Is(core::ErrorKind::kCancelled)) return core::Fail(digest.error());
      return e.path + ": " + digest.error().Message();
    }
    if (*digest != e.sha256) return e.path + ": content changed";
  }
  return std::string();
}

}  // namespace launcher::detail
