#pragma once

// The client's errors. Callers match them with Error::Is against the kinds below; the records of
// the typed ones (IQError, DisconnectedError, ElementMissingError) are found with Error::As.

#include <optional>
#include <string>

#include "base/error.h"
#include "tamsel/binary/node.h"

namespace ostrel::tamsel {

inline constexpr ErrorKind kErrClientIsNil{"client is nil"};
inline constexpr ErrorKind kErrNoSession{
    "can't encrypt message for device: no signal session established"};
inline constexpr ErrorKind kErrIQTimedOut{"info query timed out"};
inline constexpr ErrorKind kErrNotConnected{"websocket not connected"};
inline constexpr ErrorKind kErrNotLoggedIn{"the store doesn't contain a device JID"};
inline constexpr ErrorKind kErrMessageTimedOut{"timed out waiting for message send response"};
inline constexpr ErrorKind kErrAlreadyConnected{"websocket is already connected"};
// What Logout fails with, wrapped, when the service has forgotten the device and the client has
// disconnected, but the device record could not be deleted: the device is unlinked all the same.
inline constexpr ErrorKind kErrDeviceNotErased{"error deleting data from store"};
// A logout whose request was written but not answered (the service fell silent, the connection
// ended, the wait ran out): the service may have carried it out or may still do so, and then ends
// the device's connection as removed.
inline constexpr ErrorKind kErrLogoutOutcomeUnknown{
    "the logout was sent but not answered: whether the device is unlinked is not known yet"};
// A logout refused because messages received before it could not be stored yet: the device
// stays linked, so that the service brings them again.
inline constexpr ErrorKind kErrReceivedNotStored{"received messages are not stored yet"};
inline constexpr ErrorKind kErrPhoneNumberTooShort{"phone number too short"};
inline constexpr ErrorKind kErrPhoneNumberIsNotInternational{
    "international phone number required (must not start with 0)"};
inline constexpr ErrorKind kErrQRAlreadyConnected{"GetQRChannel must be called before connecting"};
inline constexpr ErrorKind kErrQRStoreContainsID{
    "GetQRChannel can only be called when there's no user ID in the client's Store"};
inline constexpr ErrorKind kErrNoPushName{"can't send presence without PushName set"};
inline constexpr ErrorKind kErrNoPrivacyToken{"no privacy token stored"};
inline constexpr ErrorKind kErrAppStateUpdate{"server returned error updating app state"};
inline constexpr ErrorKind kErrPairInvalidDeviceIdentityHMAC{
    "invalid device identity HMAC in pair success message"};
inline constexpr ErrorKind kErrPairInvalidDeviceSignature{
    "invalid device signature in pair success message"};
inline constexpr ErrorKind kErrPairRejectedLocally{"local PrePairCallback rejected pairing"};
inline constexpr ErrorKind kErrProfilePictureUnauthorized{
    "the user has hidden their profile picture from you"};
inline constexpr ErrorKind kErrProfilePictureNotSet{
    "that user or group does not have a profile picture"};
inline constexpr ErrorKind kErrGroupInviteLinkUnauthorized{
    "you don't have the permission to get the group's invite link"};
inline constexpr ErrorKind kErrNotInGroup{"you're not participating in that group"};
inline constexpr ErrorKind kErrGroupNotFound{"that group does not exist"};
inline constexpr ErrorKind kErrInviteLinkInvalid{"that group invite link is not valid"};
inline constexpr ErrorKind kErrInviteLinkRevoked{"that group invite link has been revoked"};
inline constexpr ErrorKind kErrBusinessMessageLinkNotFound{
    "that business message link does not exist or has been revoked"};
inline constexpr ErrorKind kErrContactQRLinkNotFound{
    "that contact QR link does not exist or has been revoked"};
inline constexpr ErrorKind kErrInvalidImageFormat{"the given data is not a valid image"};
inline constexpr ErrorKind kErrInvalidDisappearingTimer{"invalid disappearing timer provided"};
inline constexpr ErrorKind kErrBroadcastListUnsupported{
    "sending to non-status broadcast lists is not yet supported"};
inline constexpr ErrorKind kErrUnknownServer{"can't send message to unknown server"};
inline constexpr ErrorKind kErrRecipientADJID{
    "message recipient must be a user JID with no device part"};
inline constexpr ErrorKind kErrServerReturnedError{"server returned error"};
inline constexpr ErrorKind kErrInvalidInlineBotID{"invalid inline bot ID"};
inline constexpr ErrorKind kErrNoURLPresent{"no url present"};
inline constexpr ErrorKind kErrFileLengthMismatch{"file length does not match"};
inline constexpr ErrorKind kErrTooShortFile{"file too short"};
inline constexpr ErrorKind kErrInvalidMediaHMAC{"invalid media hmac"};
inline constexpr ErrorKind kErrInvalidMediaEncSHA256{"hash of media ciphertext doesn't match"};
inline constexpr ErrorKind kErrInvalidMediaSHA256{"hash of media plaintext doesn't match"};
inline constexpr ErrorKind kErrUnknownMediaType{"unknown media type"};
inline constexpr ErrorKind kErrNothingDownloadableFound{"didn't find any attachments in message"};
inline constexpr ErrorKind kErrOriginalMessageSecretNotFound{
    "original message secret key not found"};
inline constexpr ErrorKind kErrNotEncryptedReactionMessage{
    "given message isn't an encrypted reaction message"};
inline constexpr ErrorKind kErrNotEncryptedCommentMessage{
    "given message isn't an encrypted comment message"};
inline constexpr ErrorKind kErrNotSecretEncryptedMessage{
    "given message isn't a secret encrypted message"};
inline constexpr ErrorKind kErrNotPollUpdateMessage{"given message isn't a poll update message"};
inline constexpr ErrorKind kEventAlreadyProcessed{"event was already processed"};

// The IQ error values: an error answer matches the one with its code and text.
inline constexpr ErrorKind kErrIQBadRequest{"info query returned status 400: bad-request"};
inline constexpr ErrorKind kErrIQNotAuthorized{"info query returned status 401: not-authorized"};
inline constexpr ErrorKind kErrIQForbidden{"info query returned status 403: forbidden"};
inline constexpr ErrorKind kErrIQNotFound{"info query returned status 404: item-not-found"};
inline constexpr ErrorKind kErrIQNotAcceptable{"info query returned status 406: not-acceptable"};
inline constexpr ErrorKind kErrIQGone{"info query returned status 410: gone"};
// Every error answer of an info query.
inline constexpr ErrorKind kErrIQ{"info query failed"};
// An info query ended by a disconnection (not one ended during its resend).
inline constexpr ErrorKind kErrIQDisconnected{
    "websocket disconnected before info query returned response"};
// Any request ended by a disconnection.
inline constexpr ErrorKind kErrDisconnected{"websocket disconnected"};

// The record of an error answer to an info query.
struct IQError {
  int code = 0;
  std::string text;
  std::optional<Node> error_node;
  std::optional<Node> raw_node;
};

// An error of kind kErrIQ with the text the record asks for, matching the IQ error value of its
// code and text where there is one.
Error MakeIQError(IQError record);
// The IQError of an answer node: its "error" child's code and text.
Error ParseIQError(const Node& answer);

struct DisconnectedError {
  std::string action;
  Node ending_node;
};
// "websocket disconnected before <action> returned response".
Error MakeDisconnectedError(std::string action, Node ending_node);

// A request given up before it was written, because the service has stopped answering the
// connection: not connected, with what the request failed of as its cause.
Error MakeSilencedError(const Error& cause);

struct ElementMissingError {
  std::string tag;
  std::string in;
};
// "missing <tag> element in <in>".
Error MakeElementMissingError(std::string tag, std::string in);

}  // namespace ostrel::tamsel
