#include "ketradb/publisher.h"

#include <utility>

#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/base/meta.h"
#include "ketradb/options.h"
#include "ketradb/write_request.h"

namespace ketradb {

const core::Error ErrNilCallback = core::Error::New("Callback cannot be nil");
const core::Error ErrNoMatches = core::Error::New("Subscribe needs at least one match");

// One Subscribe call's side: its patterns, its queue of lists, and the flags both sides watch.
struct subscriber {
  subscriber(uint64_t subID, std::vector<Match> patterns)
      : id(subID), matches(std::move(patterns)) {}

  const uint64_t id;
  const std::vector<Match> matches;
  std::atomic<uint64_t> active{1};  // 1: deliver; 0: the subscription is ending

  std::mutex mu;
  std::condition_variable cv;  // any change below
  std::deque<KVList> sendCh;   // guarded by mu
  bool closed = false;         // guarded by mu: the publisher stopped (subCloser)
  bool done = false;           // guarded by mu: the Subscribe call has left the publisher
};

namespace {

KV makeKV(const Entry& e, std::string_view user) {
  KV kv;
  kv.Key.assign(user);
  kv.Deleted = (e.meta & kMetaDeleted) != 0;
  if (!kv.Deleted) kv.Value = e.Value;
  kv.Version = ParseTs(e.Key);
  kv.ExpiresAt = e.ExpiresAt;
  kv.Meta = e.UserMeta;
  return kv;
}

// Every list queued for `s`, merged in order. REQUIRES: s.mu held.
KVList takeAll(subscriber& s) {
  KVList all;
  if (!s.sendCh.empty()) {
    all = std::move(s.sendCh.front());
    s.sendCh.pop_front();
  }
  for (KVList& l : s.sendCh) {
    for (KV& kv : l.Kv) all.Kv.push_back(std::move(kv));
  }
  s.sendCh.clear();
  return all;
}

}  // namespace

publisher::publisher(const Options& opt) : opt_(opt) {}

publisher::~publisher() { Stop(); }

void publisher::Start() {
  thread_ = std::thread([this] { listenForUpdates(); });
}

void publisher::Stop() {
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard lock(qmu_);
      stopping_ = true;
      qcv_.notify_all();
    }
    // A publish waiting for room in a backlogged subscriber's queue stops waiting.
    stopRequested_.store(true, std::memory_order_release);
    {
      std::lock_guard lock(mu_);
      for (auto& [id, s] : subscribers_) {
        std::lock_guard sl(s->mu);
        s->cv.notify_all();
      }
    }
    if (thread_.joinable()) {
      thread_.join();
      return;
    }
    // Never started: give the queued requests back and end the subscribers here.
    std::deque<std::vector<Request*>> left;
    {
      std::lock_guard lock(qmu_);
      exited_ = true;
      left.swap(pubCh_);
      qcv_.notify_all();
    }
    for (auto& batch : left) {
      for (Request* r : batch) r->DecrRef();
    }
    cleanSubscribers();
  });
}

void publisher::sendUpdates(std::span<Request* const> batch) {
  if (numSubs_.load(std::memory_order_acquire) == 0) return;
  for (Request* r : batch) r->IncrRef();
  {
    std::unique_lock lock(qmu_);
    qcv_.wait(lock, [this] { return pubCh_.size() < kPubChCapacity || exited_; });
    if (!exited_) {
      pubCh_.emplace_back(batch.begin(), batch.end());
      batchesQueued_.fetch_add(1, std::memory_order_relaxed);
      qcv_.notify_all();
      return;
    }
  }
  for (Request* r : batch) r->DecrRef();
}

void publisher::listenForUpdates() {
  for (;;) {
    std::vector<std::vector<Request*>> batches;
    bool stopping = false;
    {
      std::unique_lock lock(qmu_);
      qcv_.wait(lock, [this] { return !pubCh_.empty() || stopping_; });
      stopping = stopping_;
      if (pubCh_.empty()) {
        exited_ = true;
        qcv_.notify_all();
        break;
      }
      while (!pubCh_.empty()) {
        batches.push_back(std::move(pubCh_.front()));
        pubCh_.pop_front();
      }
      qcv_.notify_all();
    }
    publishUpdates(batches, stopping);
  }
  cleanSubscribers();
}

void publisher::publishUpdates(std::vector<std::vector<Request*>>& batches, bool stopping) {
  std::vector<std::pair<std::shared_ptr<subscriber>, KVList>> out;
  {
    std::lock_guard lock(mu_);
    std::map<uint64_t, KVList> lists;
    for (const auto& batch : batches) {
      for (const Request* r : batch) {
        for (const Entry& e : r->Entries) {
          if (e.meta & kMetaTxnEnd) continue;
          const std::string_view user = ParseKey(e.Key);
          // The engine's own records (banned namespaces, markers) are not the users' writes.
          if (user.starts_with(kInternalKeyPrefix)) continue;
          for (uint64_t id : indexer_.Get(user)) lists[id].Kv.push_back(makeKV(e, user));
        }
      }
    }
    for (auto& [id, list] : lists) {
      auto it = subscribers_.find(id);
      if (it == subscribers_.end()) continue;
      if (it->second->active.load(std::memory_order_acquire) != 1) continue;
      out.emplace_back(it->second, std::move(list));
    }
  }
  for (const auto& batch : batches) {
    for (Request* r : batch) r->DecrRef();
  }
  // Outside mu_: a subscriber ending meanwhile takes mu_ to delete itself. Publishing runs on
  // this thread only, so each subscriber still gets its lists in commit order.
  for (auto& [s, list] : out) {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] {
      return stopping || stopRequested_.load(std::memory_order_acquire) ||
             s->sendCh.size() < kSendChCapacity || s->active.load(std::memory_order_acquire) != 1 ||
             s->closed;
    });
    if (s->active.load(std::memory_order_acquire) != 1 || s->closed) continue;
    s->sendCh.push_back(std::move(list));
    s->cv.notify_all();
  }
}

void publisher::cleanSubscribers() {
  std::map<uint64_t, std::shared_ptr<subscriber>> subs;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    subs.swap(subscribers_);
    for (const auto& [id, s] : subs) {
      for (const Match& m : s->matches) (void)indexer_.DeleteMatch(m, id);
    }
    numSubs_.store(0, std::memory_order_release);
    subsCv_.notify_all();
  }
  for (const auto& [id, s] : subs) {
    std::lock_guard lock(s->mu);
    s->closed = true;
    s->cv.notify_all();
  }
  // Each Subscribe call delivers what it still holds and returns.
  for (const auto& [id, s] : subs) {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->done; });
  }
}

core::Result<std::shared_ptr<subscriber>> publisher::newSubscriber(std::vector<Match> matches) {
  if (matches.empty()) return core::Fail(ErrNoMatches);
  for (const Match& m : matches) {
    auto ig = ignoreBytes::Parse(m.IgnoreBytes);
    if (!ig) return core::Fail(WrapText(ig.error(), "while creating a new subscriber"));
  }
  std::lock_guard lock(mu_);
  if (closed_) return core::Fail(ErrDBClosed);
  const uint64_t id = nextID_++;
  auto s = std::make_shared<subscriber>(id, std::move(matches));
  for (const Match& m : s->matches) {
    // Parsed above: adding cannot fail.
    AssertTrue(!indexer_.AddMatch(m, id));
  }
  subscribers_.emplace(id, s);
  numSubs_.store(subscribers_.size(), std::memory_order_release);
  subsCv_.notify_all();
  return s;
}

void publisher::deleteSubscriber(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  for (const Match& m : it->second->matches) (void)indexer_.DeleteMatch(m, id);
  subscribers_.erase(it);
  numSubs_.store(subscribers_.size(), std::memory_order_release);
  subsCv_.notify_all();
}

core::Error publisher::Subscribe(const core::Context& ctx, const SubscribeCallback& cb,
                                 std::vector<Match> matches) {
  if (!cb) return ErrNilCallback;
  auto made = newSubscriber(std::move(matches));
  if (!made) return made.error();
  std::shared_ptr<subscriber> s = std::move(*made);
  const uint64_t cancelID = ctx.OnCancel([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  const auto deadline = ctx.Deadline();
  // Ends the subscription from this side: nothing more is queued, what was is dropped.
  auto deactivate = [&] {
    s->active.store(0, std::memory_order_release);
    {
      std::lock_guard lock(s->mu);
      s->sendCh.clear();
      s->cv.notify_all();
    }
    deleteSubscriber(s->id);
  };
  core::Error result;
  for (;;) {
    std::unique_lock lock(s->mu);
    auto ready = [&] { return !s->sendCh.empty() || s->closed || ctx.Done(); };
    if (deadline) {
      s->cv.wait_until(lock, *deadline, ready);
    } else {
      s->cv.wait(lock, ready);
    }
    if (s->closed) {
      // The publisher stopped (and already removed this subscriber): deliver what is left.
      KVList rest = takeAll(*s);
      lock.unlock();
      if (!rest.Kv.empty()) result = cb(rest);
      break;
    }
    if (core::Error err = ctx.Err()) {
      lock.unlock();
      deactivate();
      result = err;
      break;
    }
    if (s->sendCh.empty()) continue;
    KVList list = takeAll(*s);
    s->cv.notify_all();  // room for the publisher
    lock.unlock();
    if (core::Error err = cb(list)) {
      deactivate();
      result = err;
      break;
    }
  }
  ctx.RemoveCallback(cancelID);
  {
    std::lock_guard lock(s->mu);
    s->done = true;
    s->cv.notify_all();
  }
  return result;
}

size_t publisher::numSubscribers() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

void publisher::waitForSubscribers(size_t n) const {
  std::unique_lock lock(mu_);
  subsCv_.wait(lock, [&] { return subscribers_.size() >= n || closed_; });
}

}  // namespace ketradb
