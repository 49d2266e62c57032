#pragma once

// The projectors that keep the read models in step with the domain events: chats
// (`gateway_remotes`), messages (`gateway_messages`) and group members. A projector serves several
// event names and stands once in the handler list of each (RegisterAll). Every failure is
// returned, so the dispatcher delivers the whole event again; a missing row is not a failure.
//
// Each read-change-write runs in one transaction, so a change that another writer (the adapter's
// history, snapshot and avatar tasks) makes meanwhile is never overwritten with an older row. A
// received message is counted unread in the transaction that inserts its row, and only when the
// row is new, so an event delivered again is not counted again. The daemon is told of a message
// in that same transaction, once per row: the row carries the mark that it was told, so a row
// that a history batch wrote first is told when the live message comes, and a delivery again is
// not (MessageAnnouncer).

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gateway/channel/channel_repository.h"
#include "gateway/channel/message_announcer.h"
#include "gateway/channel/message_repository.h"
#include "gateway/channel/remote_repository.h"
#include "gateway/core/mediator.h"
#include "gateway/core/unit_of_work.h"

namespace ostrel::gateway {

class MultiEventProjector {
 public:
  virtual ~MultiEventProjector() = default;
  virtual std::vector<std::string> EventNames() const = 0;
  // Ignores, with success, an event of a name it does not serve.
  virtual Result<void> Handle(const Context& ctx, const DomainEventPtr& event) = 0;
};

// Registers the projector once for each of its names, in their order.
void RegisterAll(InternalMediator& mediator, const std::shared_ptr<MultiEventProjector>& projector);

class RemoteProjector final : public MultiEventProjector {
 public:
  // With `announcer`, a message whose row was never told of is published in the transaction that
  // marks the row.
  RemoteProjector(RemoteProjectionRepository& repo, ChannelRepository& channel_repo,
                  MessageProjectionRepository& msg_repo, UnitOfWork& uow,
                  std::shared_ptr<const MessageAnnouncer> announcer = nullptr)
      : repo_(repo),
        channel_repo_(channel_repo),
        msg_repo_(msg_repo),
        uow_(uow),
        announcer_(std::move(announcer)) {}

  std::vector<std::string> EventNames() const override;
  Result<void> Handle(const Context& ctx, const DomainEventPtr& event) override;

 private:
  Result<void> OnMessage(const Context& ctx, const DomainEventI& event, bool received);
  Result<void> OnRemoteUpdated(const Context& ctx, const DomainEventI& event);
  Result<void> OnMessageDeleted(const Context& ctx, const DomainEventI& event);

  RemoteProjectionRepository& repo_;
  ChannelRepository& channel_repo_;
  MessageProjectionRepository& msg_repo_;
  UnitOfWork& uow_;
  const std::shared_ptr<const MessageAnnouncer> announcer_;
};

class MessageProjector final : public MultiEventProjector {
 public:
  MessageProjector(MessageProjectionRepository& repo, UnitOfWork& uow) : repo_(repo), uow_(uow) {}

  std::vector<std::string> EventNames() const override;
  Result<void> Handle(const Context& ctx, const DomainEventPtr& event) override;

 private:
  MessageProjectionRepository& repo_;
  UnitOfWork& uow_;
};

class MembershipProjector final : public MultiEventProjector {
 public:
  explicit MembershipProjector(RemoteProjectionRepository& repo) : repo_(repo) {}

  std::vector<std::string> EventNames() const override;
  Result<void> Handle(const Context& ctx, const DomainEventPtr& event) override;

 private:
  RemoteProjectionRepository& repo_;
};

}  // namespace ostrel::gateway
