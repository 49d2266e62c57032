/*
 * Turns the keys that a device published into a new current session, with this side as the
 * initiator. The bundle is checked first, then the key exchange runs on a local record, and the
 * writes come last, so a refused bundle changes nothing in the store. The pending pre-key set here
 * makes SessionCipher::Encrypt send pre-key messages until a decryption clears it.
 */
#include "tamsel/signal/session_builder.h"

#include "tamsel/signal/errors.h"
#include "tamsel/signal/ratchet.h"

namespace ostrel::signal {

Result<void> SessionBuilder::Process(const Context& ctx, const PreKeyBundle& bundle) {
  TRY_ASSIGN(const bool trusted, store_.IsTrustedIdentity(ctx, remote_, bundle.identity_key));
  if (!trusted) {
    return Fail(kErrUntrustedIdentity, "the identity in the bundle of {} is not the trusted one",
                remote_.String());
  }
  if (!Verify(bundle.identity_key, bundle.signed_pre_key.Serialize(),
              bundle.signed_pre_key_signature)) {
    return Fail(kErrInvalidKey, "the signature on the signed pre-key of {} does not verify",
                remote_.String());
  }
  // Presence is compared, not value, so a pre-key with id 0 passes.
  if (bundle.pre_key_id.has_value() != bundle.pre_key.has_value()) {
    return Fail(kErrInvalidKey, "the bundle of {} has a pre-key id or key without the other",
                remote_.String());
  }

  TRY_ASSIGN(SessionRecord record, store_.LoadSession(ctx, remote_));
  TRY_ASSIGN(const IdentityKeyPair identity, store_.GetIdentityKeyPair(ctx));
  TRY_ASSIGN(const std::uint32_t registration_id, store_.GetLocalRegistrationId(ctx));
  const KeyPair base_key = KeyPair::Generate();
  TRY_ASSIGN(SessionState state,
             ratchet::StartAsInitiator({.our_identity = identity,
                                        .our_base_key = base_key,
                                        .their_identity = bundle.identity_key,
                                        .their_signed_pre_key = bundle.signed_pre_key,
                                        .their_one_time_pre_key = bundle.pre_key}));
  state.pending_pre_key = PendingPreKey{.pre_key_id = bundle.pre_key_id,
                                        .signed_pre_key_id = bundle.signed_pre_key_id,
                                        .base_key = base_key.public_key};
  state.local_registration_id = registration_id;
  state.remote_registration_id = bundle.registration_id;
  // The peer stores the same key from the message, and HasState compares it to tell a repeated
  // pre-key message from one that starts a session.
  state.sender_base_key = base_key.public_key;
  record.Promote(std::move(state));

  TRY(store_.SaveIdentity(ctx, remote_, bundle.identity_key));
  return store_.StoreSession(ctx, remote_, record);
}

}  // namespace ostrel::signal
