// DBImpl's subscriptions and banned namespaces (db.h): the publisher's and the banned set's
// wiring into the write path and the transactions, and the two operations.
#include "ketradb/base/errors.h"
#include "ketradb/base/keys.h"
#include "ketradb/db_impl.h"
#include "ketradb/options.h"
#include "ketradb/publisher.h"
#include "ketradb/write_loop.h"

namespace ketradb {

void DBImpl::wirePublisher(writeDeps& wd) {
  pub_ = std::make_unique<publisher>(opt_);
  wd.publish = [p = pub_.get()](std::span<Request* const> batch) { p->sendUpdates(batch); };
  deps_.isBanned = [this](std::string_view key) {
    return bannedNamespaces_.isBanned(opt_.NamespaceOffset, key);
  };
}

core::Error DBImpl::startSubscriptions() {
  if (opt_.NamespaceOffset >= 0) {
    if (core::Error err = setBannedNamespaces(deps_, bannedNamespaces_)) return err;
  }
  pub_->Start();
  return {};
}

core::Error DBImpl::Subscribe(const core::Context& ctx, const SubscribeCallback& cb,
                              std::vector<Match> matches) {
  if (IsClosed() || !pub_) return ErrDBClosed;
  return pub_->Subscribe(ctx, cb, std::move(matches));
}

core::Error DBImpl::BanNamespace(uint64_t ns) {
  if (opt_.NamespaceOffset < 0) return ErrNamespaceMode;
  if (IsClosed()) return ErrDBClosed;
  if (bannedNamespaces_.has(ns)) return {};
  opt_.Infof("Banning namespace: %llu", static_cast<unsigned long long>(ns));
  // Stored first, then in force: a ban that was answered holds after a crash. The record goes
  // straight to the write queue (its key is the engine's own, which transactions refuse), at
  // version 1, so that every snapshot sees it.
  Entry e;
  e.Key = KeyWithTs(bannedNsKey(ns), 1);
  auto req = writes_->sendToWriteCh(std::vector<Entry>{std::move(e)}, 0);
  if (!req) return req.error();
  if (core::Error err = req->Wait()) return err;
  bannedNamespaces_.add(ns);
  return {};
}

}  // namespace ketradb
