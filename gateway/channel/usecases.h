#pragma once

// Every use case of the channel context, built once from the components they share.

#include "gateway/channel/lifecycle_usecases.h"
#include "gateway/channel/message_usecases.h"
#include "gateway/channel/remote_usecases.h"
#include "gateway/channel/send_usecases.h"

namespace ostrel::gateway {

struct ChannelUseCases {
  // `stopping` is the gateway's stop, which ends the waits of requests in progress.
  ChannelUseCases(ChannelRepository& repo, ChannelRegistry& registry, DomainEventRepository& events,
                  UnitOfWork& uow, MessageProjectionRepository& messages,
                  const std::stop_token& stopping = {})
      : create_channel(repo, uow),
        connect_channel(repo, registry, uow, stopping),
        list_channels(repo, registry),
        get_channel(repo, registry),
        delete_channel(repo, registry, uow),
        restart_channel(repo, registry, uow, stopping),
        logout_channel(repo, registry, uow),
        set_presence(repo, registry),
        get_or_create_channel(repo, uow),
        send_text(repo, registry),
        send_media(repo, registry),
        check_is_on_platform(repo, registry),
        delete_message(repo, registry, events, uow, messages),
        send_image(repo, registry),
        send_video(repo, registry),
        send_file(repo, registry),
        send_audio(repo, registry),
        send_sticker(repo, registry),
        send_link(repo, registry),
        send_location(repo, registry),
        send_contact(repo, registry),
        send_reaction(repo, registry),
        send_poll(repo, registry),
        send_list(repo, registry),
        send_button(repo, registry),
        send_status(repo, registry),
        edit_message(repo, registry, messages),
        forward_message(repo, registry),
        send_chat_presence(repo, registry),
        pin_remote(repo, registry, events, uow),
        unpin_remote(repo, registry, events, uow),
        archive_remote(repo, registry, events, uow),
        unarchive_remote(repo, registry, events, uow),
        mute_remote(repo, registry, events, uow),
        unmute_remote(repo, registry, events, uow),
        mark_remote_as_unread(repo, registry, events, uow),
        mark_remote_as_seen(repo, registry, events, uow) {}

  CreateChannelHandler create_channel;
  ConnectChannelHandler connect_channel;
  ListChannelsHandler list_channels;
  GetChannelHandler get_channel;
  DeleteChannelHandler delete_channel;
  RestartChannelHandler restart_channel;
  LogoutChannelHandler logout_channel;
  SetPresenceHandler set_presence;
  GetOrCreateChannelHandler get_or_create_channel;
  SendTextHandler send_text;
  SendMediaHandler send_media;
  CheckIsOnPlatformHandler check_is_on_platform;
  DeleteMessageHandler delete_message;
  SendImageHandler send_image;
  SendVideoHandler send_video;
  SendFileHandler send_file;
  SendAudioHandler send_audio;
  SendStickerHandler send_sticker;
  SendLinkHandler send_link;
  SendLocationHandler send_location;
  SendContactHandler send_contact;
  SendReactionHandler send_reaction;
  SendPollHandler send_poll;
  SendListHandler send_list;
  SendButtonHandler send_button;
  SendStatusHandler send_status;
  EditMessageHandler edit_message;
  ForwardMessageHandler forward_message;
  SendChatPresenceHandler send_chat_presence;
  PinRemoteHandler pin_remote;
  UnpinRemoteHandler unpin_remote;
  ArchiveRemoteHandler archive_remote;
  UnarchiveRemoteHandler unarchive_remote;
  MuteRemoteHandler mute_remote;
  UnmuteRemoteHandler unmute_remote;
  MarkRemoteAsUnreadHandler mark_remote_as_unread;
  MarkRemoteAsSeenHandler mark_remote_as_seen;
};

}  // namespace ostrel::gateway
