/*
 * Wraps another file system so that tests can make chosen operations fail and can roll the disk
 * back to what a crash would leave. Operations pass a check for the crash point and the fault
 * rules before they reach the base, except a few such as size, chmod, close and stores into a
 * mapping. Beside the real files, the shared state keeps each file's last synced bytes under a
 * number, and two maps from name to number: the names as they are now and as of the last directory
 * sync. Syncs update the bytes, directory syncs copy names from the first map to the second, and
 * dropping unsynced data rebuilds the real files from the second map and the bytes.
 */
#include "ketradb/fs/fault_fs.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ketradb/base/errors.h"

namespace ketradb {
namespace {

// The word that starts an injected error's text, as in "write <path>: injected fault"; a file's
// Sync reads "fsync".
const char* OpName(FsOp op) {
  switch (op) {
    case FsOp::kOpen:
      return "open";
    case FsOp::kRead:
      return "read";
    case FsOp::kWrite:
      return "write";
    case FsOp::kSync:
      return "fsync";
    case FsOp::kTruncate:
      return "truncate";
    case FsOp::kMmap:
      return "mmap";
    case FsOp::kMsync:
      return "msync";
    case FsOp::kRename:
      return "rename";
    case FsOp::kRemove:
      return "remove";
    case FsOp::kSyncDir:
      return "syncdir";
    case FsOp::kListDir:
      return "listdir";
  }
  return "?";
}

// Drops trailing slashes so that two spellings of a directory compare equal: "a//" becomes "a",
// while "/" stays as it is.
std::string TrimSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

// Held jointly by the FaultFS and the files it opened, so a file may outlive the FaultFS. The
// mutex is not recursive: Check and SnapshotWhole lock it themselves and must be called without
// it, while KnownLocked needs it held.
struct FaultFS::State {
  struct Rule {
    FsOp op;
    std::string part;
    int skip;
    // Failures still to inject; negative never runs out, and a rule at 0 stays in the list without
    // effect.
    int count;
    core::Error err;
  };
  std::shared_ptr<FileSystem> base;
  std::mutex mu;
  std::vector<Rule> rules;
  int injected = 0;
  int crash_after = -1;  // operations left before the crash point; -1: none set
  bool crashed = false;
  // Starts at 1 because KnownLocked returns 0 for "no such file".
  uint64_t next_id = 1;
  std::map<uint64_t, std::vector<uint8_t>> synced;  // file -> content that survives a crash
  std::map<std::string, uint64_t> current;          // name -> file, as the directory has it now
  std::map<std::string, uint64_t> durable;          // name -> file, as of the last SyncDir

  // Decides whether one call fails, and uses up the counters as it does so; call it once per
  // operation, before touching the base.
  core::Error Check(FsOp op, const std::string& path) {
    std::lock_guard lock(mu);
    // Reads and listings do not count down, but they fail like the rest once the point is reached.
    // With crash_after 2, two operations lower it to 0 and the third sets crashed.
    if (!crashed && crash_after >= 0 && op != FsOp::kRead && op != FsOp::kListDir) {
      if (crash_after == 0) {
        crashed = true;
      } else {
        --crash_after;
      }
    }
    // Comes before the rules, so after the crash point their counters stand still and the error is
    // ErrInjected whatever a rule names.
    if (crashed) {
      ++injected;
      return core::Error::Wrapping(std::string(OpName(op)) + " " + path + ": " +
                                       ErrInjected.Message() + " (after the crash point)",
                                   ErrInjected);
    }
    for (Rule& r : rules) {
      if (r.op != op || path.find(r.part) == std::string::npos) continue;
      // A skipped call goes on to the later rules, which may still fail it. With skip 1 and count
      // 2, the first match passes, the second and third fail, and the fourth passes.
      if (r.skip > 0) {
        --r.skip;
        continue;
      }
      if (r.count == 0) continue;
      if (r.count > 0) --r.count;
      ++injected;
      return core::Error::Wrapping(std::string(OpName(op)) + " " + path + ": " + r.err.Message(),
                                   r.err);
    }
    return {};
  }

  // The file `path` names, first recording an existing file never seen before as durable with
  // its present content. 0 when nothing is there. REQUIRES: mu held.
  uint64_t KnownLocked(const std::string& path) {
    if (auto it = current.find(path); it != current.end()) return it->second;
    // Goes straight to the base, so this bookkeeping neither meets a fault nor uses up an
    // operation.
    auto f = base->OpenFile(path, kOpenReadOnly);
    if (!f) return 0;
    auto bytes = ReadAll(**f);
    const uint64_t id = next_id++;
    synced[id] = bytes ? std::move(*bytes) : std::vector<uint8_t>{};
    current[path] = id;
    durable[path] = id;
    return id;
  }

  // Takes the file's whole present content as synced. If it cannot be read back, the earlier
  // snapshot stays.
  void SnapshotWhole(uint64_t id, File& f) {
    auto bytes = ReadAll(f);
    if (!bytes) return;
    std::lock_guard lock(mu);
    synced[id] = std::move(*bytes);
  }
};

namespace {

// Checks each call, then forwards it; a sync that succeeded replaces the file's surviving content.
// Size, Chmod and Close skip the check, so a test can still close its files after the crash point.
class FaultFile final : public File {
 public:
  FaultFile(std::shared_ptr<FaultFS::State> st, std::unique_ptr<File> base, uint64_t id,
            bool data_sync)
      : File(base->Path()),
        st_(std::move(st)),
        base_(std::move(base)),
        id_(id),
        data_sync_(data_sync) {}

  core::Result<size_t> ReadAt(std::span<uint8_t> dst, uint64_t offset) override {
    if (auto err = st_->Check(FsOp::kRead, Path())) return core::Fail(err);
    return base_->ReadAt(dst, offset);
  }
  core::Error WriteAt(std::span<const uint8_t> src, uint64_t offset) override {
    if (auto err = st_->Check(FsOp::kWrite, Path())) return err;
    if (auto err = base_->WriteAt(src, offset)) return err;
    // A data-synchronous write is durable on return, so it counts as a sync of the file.
    if (data_sync_) st_->SnapshotWhole(id_, *base_);
    return {};
  }
  core::Error Sync() override {
    if (auto err = st_->Check(FsOp::kSync, Path())) return err;
    if (auto err = base_->Sync()) return err;
    st_->SnapshotWhole(id_, *base_);
    return {};
  }
  core::Error Truncate(uint64_t size) override {
    if (auto err = st_->Check(FsOp::kTruncate, Path())) return err;
    // The snapshot is left alone: the new length survives a crash only after a later sync.
    return base_->Truncate(size);
  }
  core::Result<uint64_t> Size() override { return base_->Size(); }
  core::Error Chmod(mode_t mode) override { return base_->Chmod(mode); }
  core::Error Close() override { return base_->Close(); }

 private:
  std::shared_ptr<FaultFS::State> st_;
  std::unique_ptr<File> base_;
  uint64_t id_;
  bool data_sync_;
};

// Like FaultFile for a mapping, except that a sync saves only the range written back, not the
// whole file.
class FaultMappedFile final : public MappedFile {
 public:
  FaultMappedFile(std::shared_ptr<FaultFS::State> st, std::unique_ptr<MappedFile> base, uint64_t id)
      : MappedFile(base->Path(), base->ReadOnly()),
        st_(std::move(st)),
        base_(std::move(base)),
        id_(id) {}

  std::span<uint8_t> Data() override { return base_->Data(); }
  core::Result<int64_t> ModTimeUnixNano() override { return base_->ModTimeUnixNano(); }
  // Like a store into the mapping: durable only once a Sync writes its pages back.
  core::Error WriteAt(std::span<const uint8_t> src, uint64_t offset) override {
    return base_->WriteAt(src, offset);
  }

  core::Error Sync(uint64_t offset, uint64_t len) override {
    if (auto err = st_->Check(FsOp::kMsync, Path())) return err;
    if (auto err = base_->Sync(offset, len)) return err;
    // What reached the disk: the written-back pages, and the file's present length.
    const std::span<uint8_t> data = base_->Data();
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // The start is rounded down to its page and both ends are held within the mapping. With
    // 4096-byte pages, offset 4097 and length 8 copy bytes 4096 to 4104.
    const uint64_t start = std::min<uint64_t>(offset / page * page, data.size());
    const uint64_t end = std::min<uint64_t>(data.size(), offset + len);
    std::lock_guard lock(st_->mu);
    std::vector<uint8_t>& s = st_->synced[id_];
    // Bytes outside the range keep their last synced value, or zero where the file has grown
    // since.
    s.resize(data.size());
    if (end > start) std::memcpy(s.data() + start, data.data() + start, end - start);
    return {};
  }
  core::Error Truncate(uint64_t size) override {
    if (auto err = st_->Check(FsOp::kTruncate, Path())) return err;
    return base_->Truncate(size);
  }
  core::Error Close() override { return base_->Close(); }

 private:
  std::shared_ptr<FaultFS::State> st_;
  std::unique_ptr<MappedFile> base_;
  uint64_t id_;
};

}  // namespace

FaultFS::FaultFS(std::shared_ptr<FileSystem> base) : state_(std::make_shared<State>()) {
  state_->base = base ? std::move(base) : DefaultFileSystem();
}

FaultFS::~FaultFS() = default;

// Rules are tried in the order they were added, and the first one that is due fails the call.
void FaultFS::FailOn(FsOp op, std::string path_part, int skip, int count, core::Error err) {
  std::lock_guard lock(state_->mu);
  state_->rules.push_back({op, std::move(path_part), skip, count, std::move(err)});
}

// The count of injected faults and the record of synced content are kept.
void FaultFS::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->rules.clear();
  state_->crash_after = -1;
  state_->crashed = false;
}

void FaultFS::CrashAfter(int ops) {
  std::lock_guard lock(state_->mu);
  // Held at 0 or above, since a negative value would mean that no crash point is set.
  state_->crash_after = std::max(ops, 0);
  state_->crashed = false;
}

bool FaultFS::Crashed() const {
  std::lock_guard lock(state_->mu);
  return state_->crashed;
}

int FaultFS::FaultsInjected() const {
  std::lock_guard lock(state_->mu);
  return state_->injected;
}

core::Result<std::unique_ptr<File>> FaultFS::OpenFile(const std::string& path, uint32_t flags,
                                                      mode_t mode) {
  if (auto err = state_->Check(FsOp::kOpen, path)) return core::Fail(err);
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    // Must come before the base opens the file: an open that truncates would otherwise lose the
    // content to restore after a crash.
    id = state_->KnownLocked(path);
  }
  auto f = state_->base->OpenFile(path, flags, mode);
  if (!f) return core::Fail(f.error());
  // A new file starts with no synced bytes and is entered only among the current names, so a crash
  // removes it unless its directory is synced.
  if (id == 0) {
    std::lock_guard lock(state_->mu);
    id = state_->next_id++;
    state_->synced[id] = {};
    state_->current[path] = id;
  }
  return std::unique_ptr<File>(
      new FaultFile(state_, std::move(*f), id, (flags & kOpenDataSync) != 0));
}

core::Result<MappedOpen> FaultFS::OpenMapped(const std::string& path, uint32_t flags, uint64_t size,
                                             mode_t mode) {
  if (auto err = state_->Check(FsOp::kOpen, path)) return core::Fail(err);
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    id = state_->KnownLocked(path);
  }
  // The second check of this call, so a mapped open uses up two operations of a crash point. It
  // precedes the base's open, so a kMmap fault leaves no new file behind.
  if (auto err = state_->Check(FsOp::kMmap, path)) return core::Fail(err);
  auto m = state_->base->OpenMapped(path, flags, size, mode);
  if (!m) return core::Fail(m.error());
  if (id == 0) {
    std::lock_guard lock(state_->mu);
    id = state_->next_id++;
    state_->synced[id] = {};
    state_->current[path] = id;
  }
  MappedOpen out;
  out.created = m->created;
  out.file.reset(new FaultMappedFile(state_, std::move(m->file), id));
  return out;
}

core::Error FaultFS::Rename(const std::string& from, const std::string& to) {
  if (auto err = state_->Check(FsOp::kRename, from)) return err;
  std::lock_guard lock(state_->mu);
  const uint64_t id = state_->KnownLocked(from);
  // Records a target about to be replaced, so that a crash before the directory sync can bring its
  // old content back.
  state_->KnownLocked(to);
  if (auto err = state_->base->Rename(from, to)) return err;
  state_->current.erase(from);
  if (id != 0) state_->current[to] = id;
  return {};
}

core::Error FaultFS::Remove(const std::string& path) {
  if (auto err = state_->Check(FsOp::kRemove, path)) return err;
  std::lock_guard lock(state_->mu);
  // Records the file while it can still be read; its durable name stays until SyncDir, so a crash
  // undoes the removal.
  state_->KnownLocked(path);
  if (auto err = state_->base->Remove(path)) return err;
  state_->current.erase(path);
  return {};
}

core::Error FaultFS::SyncDir(const std::string& dir) {
  const std::string d = TrimSlashes(dir.empty() ? "." : dir);
  if (auto err = state_->Check(FsOp::kSyncDir, d)) return err;
  if (auto err = state_->base->SyncDir(dir)) return err;
  std::lock_guard lock(state_->mu);
  auto in_dir = [&](const std::string& path) { return TrimSlashes(core::DirOf(path)) == d; };
  // Only this directory's names are replaced. After a rename between directories, each of the two
  // needs its own sync for the move to survive whole.
  std::erase_if(state_->durable, [&](const auto& kv) { return in_dir(kv.first); });
  for (const auto& [path, id] : state_->current) {
    if (in_dir(path)) state_->durable[path] = id;
  }
  return {};
}

core::Result<std::vector<std::string>> FaultFS::ListDir(const std::string& dir) {
  if (auto err = state_->Check(FsOp::kListDir, dir)) return core::Fail(err);
  return state_->base->ListDir(dir);
}

// Works on the base directly, so it succeeds even while the crash point is in force, and it leaves
// rules and crash state as they are.
core::Error FaultFS::DropUnsyncedData() {
  std::lock_guard lock(state_->mu);
  FileSystem& base = *state_->base;
  for (const auto& [path, id] : state_->current) {
    // A name that is already gone is no error, as the aim is only to clear it.
    if (auto err = base.Remove(path); err && !err.Is(ErrFileNotFound)) return err;
  }
  for (const auto& [path, id] : state_->durable) {
    // Files are written anew with mode 0644, whatever mode they had before.
    auto f = base.OpenFile(path, kOpenReadWrite | kOpenCreate | kOpenTruncate, 0644);
    if (!f) return f.error();
    if (auto err = (*f)->WriteAt(state_->synced[id], 0)) return err;
    if (auto err = (*f)->Close()) return err;
  }
  state_->current = state_->durable;
  return {};
}

}  // namespace ketradb
