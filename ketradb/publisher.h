#pragma once
// publisher: delivers committed writes to subscribers. The write path hands it every applied
// batch (sendUpdates); when nobody subscribes that returns at once. Otherwise the batch is queued
// (up to kPubChCapacity batches; a full queue holds the write path back) and the publisher's
// thread takes it with every other batch already queued, looks each entry's user key up in the
// match trie and gives each matching subscriber one KVList with its entries, in commit order.
// The engine's own entries ("!ketrdb!" keys, transaction markers) are never delivered.
//
// A subscriber (Subscribe) runs on its caller's thread: it waits for lists and calls the callback
// with everything queued for it at once (lists merged, order kept). It ends when its context
// ends (returning the context's error; what was still queued is dropped), when the callback
// fails (returning that error) or when the publisher stops (delivering what was queued, then
// returning no error). While a subscriber's queue holds kSendChCapacity lists, the publisher
// waits for it.
//
// Thread safety: sendUpdates is called by the write path's one applying thread; Subscribe from
// any threads; Start and Stop by the owner. mu_ guards the subscriber map and the trie. Stop
// publishes what is queued, ends every subscriber and waits until every Subscribe call has
// returned, so the publisher may then be destroyed. REQUIRES: a callback never closes the
// database and never waits for a write to be applied while its subscription is backlogged.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "ketradb/subscription.h"
#include "ketradb/trie/trie.h"

namespace ketradb {

struct Options;
class Request;

inline constexpr size_t kPubChCapacity = 1000;
inline constexpr size_t kSendChCapacity = 1000;

struct subscriber;

class publisher {
 public:
  explicit publisher(const Options& opt);
  publisher(const publisher&) = delete;
  publisher& operator=(const publisher&) = delete;
  ~publisher();  // Stop

  void Start();
  // Publishes what is queued, ends every subscriber and waits for their Subscribe calls to
  // return; later Subscribe calls fail with ErrDBClosed. Idempotent.
  void Stop();

  // The write path: queues an applied batch for the subscribers (a reference on each request
  // until it is published). Nothing when there is no subscriber.
  void sendUpdates(std::span<Request* const> batch);

  // Delivers matching writes to cb until ctx ends, cb fails or Stop (see above). Errors:
  // ErrNilCallback, ErrNoMatches; a pattern's parse error wrapped "while creating a new
  // subscriber"; ErrDBClosed when stopped; ctx's error; cb's error.
  core::Error Subscribe(const core::Context& ctx, const SubscribeCallback& cb,
                        std::vector<Match> matches);

  // For tests and metrics: registered subscribers; batches queued by sendUpdates so far.
  size_t numSubscribers() const;
  uint64_t batchesQueued() const { return batchesQueued_.load(std::memory_order_relaxed); }
  // For tests: blocks until at least n subscribers are registered (or the publisher stops).
  void waitForSubscribers(size_t n) const;

 private:
  core::Result<std::shared_ptr<subscriber>> newSubscriber(std::vector<Match> matches);
  void deleteSubscriber(uint64_t id);
  void listenForUpdates();
  void publishUpdates(std::vector<std::vector<Request*>>& batches, bool stopping);
  void cleanSubscribers();

  const Options& opt_;

  mutable std::mutex mu_;
  mutable std::condition_variable subsCv_;  // signalled when the subscriber map changes
  std::map<uint64_t, std::shared_ptr<subscriber>> subscribers_;  // guarded by mu_
  uint64_t nextID_ = 0;                                          // guarded by mu_
  Trie indexer_;                                                 // guarded by mu_
  bool closed_ = false;             // guarded by mu_: no new subscriber
  std::atomic<size_t> numSubs_{0};  // mirrors subscribers_.size() for the write path's check

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::vector<Request*>> pubCh_;  // guarded by qmu_
  bool stopping_ = false;                    // guarded by qmu_
  bool exited_ = false;                      // guarded by qmu_: the thread no longer takes batches
  std::atomic<uint64_t> batchesQueued_{0};
  std::atomic<bool> stopRequested_{false};  // Stop was called: publishes stop waiting for room
  std::thread thread_;
  std::once_flag stopOnce_;
};

}  // namespace ketradb
