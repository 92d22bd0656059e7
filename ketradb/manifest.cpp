/*
 * Keeps the manifest file open and in step with an in-memory Manifest. openOrCreateManifestFile
 * replays the file, or creates an empty one, and gives the caller a Manifest of its own. After
 * that, addChanges checks a change set, applies it to manifest_ and then either appends one record
 * at file_size_ or has rewriteLocked replace the file through helpRewrite. One mutex covers the
 * Manifest, the descriptor and the size. The first failed write, sync or rewrite is kept in
 * broken_, which ends further changes.
 */
#include "ketradb/manifest.h"

#include <utility>
#include <vector>

#include "ketradb/base/errors.h"
#include "ketradb/options.h"

namespace ketradb {

manifestFile::manifestFile(std::shared_ptr<FileSystem> fs, std::string directory,
                           uint16_t external_magic, bool in_memory, bool read_only)
    : fs_(fs ? std::move(fs) : DefaultFileSystem()),
      directory_(std::move(directory)),
      externalMagic_(external_magic),
      inMemory_(in_memory),
      readOnly_(read_only) {}

// The File's destructor closes it; a close error there has nobody to go to.
manifestFile::~manifestFile() = default;

core::Result<std::pair<std::unique_ptr<File>, uint64_t>> helpRewrite(FileSystem& fs,
                                                                     const std::string& dir,
                                                                     const Manifest& m,
                                                                     uint16_t external_magic) {
  const std::vector<uint8_t> buf = BuildManifestFile(m, external_magic);
  const std::string tmp = JoinPath(dir, kManifestRewriteFileName);
  auto opened =
      fs.OpenFile(tmp, kOpenCreate | kOpenTruncate | kOpenReadWrite | kOpenNoFollow, 0600);
  if (!opened) return core::Fail(opened.error());
  File& f = **opened;
  // On failure the temporary file is dropped unsynced; its close error would add nothing.
  auto fail = [&](core::Error err) {
    (void)f.Close();
    return core::Fail(std::move(err));
  };
  if (auto err = f.WriteAt(buf, 0)) return fail(err);
  // The data must be on disk before the rename: otherwise a crash could leave MANIFEST naming a
  // file whose contents never arrived.
  if (auto err = f.Sync()) return fail(err);
  if (auto err = f.Close()) return core::Fail(err);

  const std::string path = JoinPath(dir, kManifestFileName);
  if (auto err = fs.Rename(tmp, path)) return core::Fail(err);
  auto nf = fs.OpenFile(path, kOpenReadWrite);
  if (!nf) return core::Fail(nf.error());
  // The rename itself is sure to last through a crash only once the directory is synced. An empty
  // dir means the current directory, hence ".".
  if (auto err = fs.SyncDir(dir.empty() ? "." : dir)) {
    (void)(*nf)->Close();
    return core::Fail(err);
  }
  return std::pair{std::move(*nf), static_cast<uint64_t>(buf.size())};
}

core::Result<std::pair<std::unique_ptr<manifestFile>, Manifest>> openOrCreateManifestFile(
    const Options& opt) {
  std::unique_ptr<manifestFile> mf(
      new manifestFile(opt.FS, opt.Dir, opt.ExternalMagicVersion, opt.InMemory, opt.ReadOnly));
  if (opt.InMemory) return std::pair{std::move(mf), Manifest{}};

  FileSystem& fs = *mf->fs_;
  const std::string path = JoinPath(opt.Dir, kManifestFileName);
  auto opened = fs.OpenFile(path, opt.ReadOnly ? kOpenReadOnly : kOpenReadWrite);
  if (!opened && opened.error().Is(ErrFileNotFound)) {
    if (opt.ReadOnly) return core::Fail(Errorf("no manifest found, required for read-only db"));
    Manifest empty;
    auto created = helpRewrite(fs, opt.Dir, empty, opt.ExternalMagicVersion);
    if (!created) return core::Fail(created.error());
    mf->file_ = std::move(created->first);
    mf->file_size_ = created->second;
    return std::pair{std::move(mf), Manifest{}};
  }
  if (!opened) return core::Fail(opened.error());
  mf->file_ = std::move(*opened);  // closed by the destructor on any failure below
  File& f = *mf->file_;

  auto bytes = ReadAll(f);
  if (!bytes) return core::Fail(bytes.error());
  auto replayed = ReplayManifestFile(*bytes, opt.ExternalMagicVersion, &opt);
  if (!replayed) return core::Fail(replayed.error());

  if (!opt.ReadOnly && replayed->valid_length < bytes->size()) {
    // A torn last append: drop it so that the next record follows the last whole one.
    opt.Warningf("MANIFEST: dropping %llu bytes of an incomplete last record at offset %llu",
                 static_cast<unsigned long long>(bytes->size() - replayed->valid_length),
                 static_cast<unsigned long long>(replayed->valid_length));
    // Appends start at valid_length, so without the cut a short new record would leave the rest of
    // the torn one behind it, and the next replay would read that as a record.
    if (auto err = f.Truncate(replayed->valid_length)) return core::Fail(err);
    if (auto err = f.Sync()) return core::Fail(err);
  }
  mf->file_size_ = replayed->valid_length;
  // clone() rebuilds from the live tables, so the file's own counters start afresh: after 5
  // creations and the deletion of 2 of those tables it holds Creations = 3 and Deletions = 0,
  // while the caller's Manifest keeps 5 and 2.
  mf->manifest_ = replayed->manifest.clone();
  return std::pair{std::move(mf), std::move(replayed->manifest)};
}

// Keeps only the first error, which later addChanges and rewrite calls return; this call still
// returns its own.
core::Error manifestFile::fail(core::Error err) {
  if (!broken_) broken_ = err;
  return err;
}

core::Error manifestFile::addChanges(const ManifestChangeSet& changes, const Options& opt) {
  if (inMemory_) return {};
  std::vector<uint8_t> record;
  AppendManifestRecord(record, changes);

  std::lock_guard lock(append_lock_);
  if (broken_) return broken_;
  const std::string path = JoinPath(directory_, kManifestFileName);
  if (!file_) return Errorf("manifest %s is closed", path.c_str());
  if (readOnly_) return Errorf("manifest %s is read-only", path.c_str());
  // Checked first so that a set that fails half-way leaves the Manifest as it was.
  if (auto err = checkChangeSet(manifest_, changes)) return err;
  // Applied before anything is written, so that a rewrite below already includes these changes and
  // needs no extra record.
  if (auto err = applyChangeSet(manifest_, changes, &opt)) return err;

  // With the threshold at 10000, 13000 creations and 12000 deletions leave 1000 tables, and 12000
  // > 10 * 1000 rewrites the file; with 14000 creations the right side is 20000 and the record is
  // appended.
  if (manifest_.Deletions > deletionsRewriteThreshold &&
      manifest_.Deletions > 10 * (manifest_.Creations - manifest_.Deletions)) {
    return rewriteLocked();
  }
  if (auto err = file_->WriteAt(record, file_size_)) return fail(err);
  file_size_ += record.size();
  if (auto err = file_->Sync()) return fail(err);
  return {};
}

core::Error manifestFile::rewrite() {
  std::lock_guard lock(append_lock_);
  if (inMemory_) return {};
  if (broken_) return broken_;
  if (!file_ || readOnly_) {
    return Errorf("manifest %s is closed or read-only",
                  JoinPath(directory_, kManifestFileName).c_str());
  }
  return rewriteLocked();
}

// Needs append_lock_ held by the caller, as it swaps file_ and resets the counters.
core::Error manifestFile::rewriteLocked() {
  // The old descriptor stays open until the new file is in place: a failure leaves no
  // descriptor that a later open could reuse under this number.
  auto created = helpRewrite(*fs_, directory_, manifest_, externalMagic_);
  // The failure may come after the rename, when file_ is no longer the file named MANIFEST; fail()
  // therefore stops appends to it.
  if (!created) return fail(created.error());
  // The old file is replaced; an error closing it changes nothing about the new one.
  (void)std::exchange(file_, std::move(created->first))->Close();
  file_size_ = created->second;
  manifest_.Creations = static_cast<int64_t>(manifest_.Tables.size());
  manifest_.Deletions = 0;
  return {};
}

core::Error manifestFile::close() {
  std::lock_guard lock(append_lock_);
  if (!file_) return {};
  // file_ becomes null even when Close fails, so a second call returns success.
  return std::exchange(file_, nullptr)->Close();
}

Manifest manifestFile::manifestCopy() const {
  std::lock_guard lock(append_lock_);
  return manifest_;
}

uint64_t manifestFile::fileSize() const {
  std::lock_guard lock(append_lock_);
  return file_size_;
}

}  // namespace ketradb
