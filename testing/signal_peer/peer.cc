#include "testing/signal_peer/peer.h"

#include <curve.h>
#include <group_cipher.h>
#include <group_session_builder.h>
#include <key_helper.h>
#include <openssl/evp.h>
#include <protocol.h>
#include <ratchet.h>
#include <session_builder.h>
#include <session_cipher.h>
#include <session_pre_key.h>
#include <signal_protocol.h>

#include <map>
#include <stdexcept>
#include <string>

#include "base/cipher.h"
#include "base/digest.h"
#include "base/random.h"
#include "tamsel/signal/errors.h"

namespace ostrel::signal_peer {
namespace {

struct Unref {
  void operator()(void* instance) const {
    if (instance) signal_type_unref(static_cast<signal_type_base*>(instance));
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

struct FreeBuffer {
  void operator()(signal_buffer* buffer) const { signal_buffer_free(buffer); }
};
using Buffer = std::unique_ptr<signal_buffer, FreeBuffer>;

void Check(int code, std::string_view what) {
  if (code < 0) throw std::runtime_error(fmt::format("libsignal-protocol-c: {}: {}", what, code));
}

Bytes ToBytes(const signal_buffer* buffer) {
  const std::uint8_t* data = signal_buffer_const_data(buffer);
  return Bytes(data, data + signal_buffer_len(buffer));
}

signal_buffer* NewBuffer(ByteView bytes) {
  return signal_buffer_create(bytes.data(), bytes.size());
}

std::string Key(const signal_protocol_address* address) {
  return fmt::format("{}:{}", std::string_view(address->name, address->name_len),
                     address->device_id);
}

std::string Key(const signal_protocol_sender_key_name* name) {
  return std::string(name->group_id, name->group_id_len) + '\0' + Key(&name->sender);
}

// Holds the texts that the library's address records point into.
struct CAddress {
  explicit CAddress(const signal::Address& address) : name(address.name) {
    c = {name.c_str(), name.size(), static_cast<std::int32_t>(address.device_id)};
  }
  std::string name;
  signal_protocol_address c;
};

struct CSenderKeyName {
  explicit CSenderKeyName(const signal::SenderKeyName& name)
      : group(name.group_id), sender(name.sender) {
    c = {group.c_str(), group.size(), sender.c};
  }
  std::string group;
  CAddress sender;
  signal_protocol_sender_key_name c;
};

Result<Bytes> Outcome(int code, signal_buffer* plaintext) {
  const Buffer owned(plaintext);
  switch (code) {
    case SG_SUCCESS:
      return ToBytes(plaintext);
    case SG_ERR_DUPLICATE_MESSAGE:
      return Fail(signal::kErrOldCounter, "libsignal-protocol-c: duplicate message");
    case SG_ERR_UNTRUSTED_IDENTITY:
      return Fail(signal::kErrUntrustedIdentity, "libsignal-protocol-c: untrusted identity");
    case SG_ERR_NO_SESSION:
      return Fail(signal::kErrNoSession, "libsignal-protocol-c: no session");
    default:
      return Fail(signal::kErrInvalidMessage, "libsignal-protocol-c: error {}", code);
  }
}

// The primitives the library asks of its host: OpenSSL's, as for our own code, but called the
// library's way.
int RandomBytes(std::uint8_t* data, std::size_t size, void*) {
  FillRandom({data, size});
  return SG_SUCCESS;
}

int HmacInit(void** state, const std::uint8_t* key, std::size_t size, void*) {
  *state = new HmacSha256Stream(ByteView(key, size));
  return SG_SUCCESS;
}
int HmacUpdate(void* state, const std::uint8_t* data, std::size_t size, void*) {
  static_cast<HmacSha256Stream*>(state)->Update(ByteView(data, size));
  return SG_SUCCESS;
}
int HmacFinal(void* state, signal_buffer** output, void*) {
  *output = NewBuffer(static_cast<HmacSha256Stream*>(state)->Finish());
  return SG_SUCCESS;
}
void HmacCleanup(void* state, void*) { delete static_cast<HmacSha256Stream*>(state); }

int Sha512Init(void** state, void*) {
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  EVP_DigestInit_ex(digest, EVP_sha512(), nullptr);
  *state = digest;
  return SG_SUCCESS;
}
int Sha512Update(void* state, const std::uint8_t* data, std::size_t size, void*) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state), data, size);
  return SG_SUCCESS;
}
int Sha512Final(void* state, signal_buffer** output, void*) {
  std::uint8_t digest[64];
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state), digest, nullptr);
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(state), EVP_sha512(), nullptr);
  *output = signal_buffer_create(digest, sizeof digest);
  return SG_SUCCESS;
}
void Sha512Cleanup(void* state, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state)); }

int Crypt(bool encrypt, signal_buffer** output, int cipher, const std::uint8_t* key,
          std::size_t key_size, const std::uint8_t* iv, std::size_t iv_size,
          const std::uint8_t* input, std::size_t input_size) {
  if (cipher != SG_CIPHER_AES_CBC_PKCS5) return SG_ERR_UNKNOWN;
  const ByteView k(key, key_size), v(iv, iv_size), in(input, input_size);
  const Result<Bytes> out = encrypt ? Aes256CbcEncrypt(k, v, in) : Aes256CbcDecrypt(k, v, in);
  if (!out) return SG_ERR_UNKNOWN;
  *output = NewBuffer(*out);
  return SG_SUCCESS;
}
int EncryptCallback(signal_buffer** output, int cipher, const std::uint8_t* key,
                    std::size_t key_size, const std::uint8_t* iv, std::size_t iv_size,
                    const std::uint8_t* plaintext, std::size_t size, void*) {
  return Crypt(true, output, cipher, key, key_size, iv, iv_size, plaintext, size);
}
int DecryptCallback(signal_buffer** output, int cipher, const std::uint8_t* key,
                    std::size_t key_size, const std::uint8_t* iv, std::size_t iv_size,
                    const std::uint8_t* ciphertext, std::size_t size, void*) {
  return Crypt(false, output, cipher, key, key_size, iv, iv_size, ciphertext, size);
}

signal::PublicKey OurKey(const ec_public_key* key) {
  signal_buffer* serialised = nullptr;
  Check(ec_public_key_serialize(&serialised, key), "serialise key");
  const Buffer owned(serialised);
  return *signal::PublicKey::Decode(ToBytes(serialised));
}

}  // namespace

struct Peer::State {
  signal_context* context = nullptr;
  signal_protocol_store_context* store = nullptr;
  Ref<ratchet_identity_key_pair> identity_pair;
  signal::PublicKey identity;
  std::uint32_t registration_id = 0;
  signal::PreKeyBundle signed_part;

  std::map<std::string, Bytes> sessions;
  std::map<std::string, Bytes> identities;
  std::map<std::string, Bytes> sender_keys;
  std::map<std::uint32_t, Bytes> pre_keys;
  std::map<std::uint32_t, Bytes> signed_pre_keys;

  static State& Of(void* user_data) { return *static_cast<State*>(user_data); }

  template <typename K>
  static int Load(std::map<K, Bytes>& map, const K& key, signal_buffer** record) {
    auto it = map.find(key);
    if (it == map.end()) return 0;
    *record = NewBuffer(it->second);
    return 1;
  }

  void InstallStores();
};

void Peer::State::InstallStores() {
  const signal_protocol_session_store sessions_store{
      .load_session_func =
          [](signal_buffer** record, signal_buffer**, const signal_protocol_address* address,
             void* user_data) { return Load(Of(user_data).sessions, Key(address), record); },
      .get_sub_device_sessions_func =
          [](signal_int_list** list, const char*, std::size_t, void*) {
            *list = signal_int_list_alloc();
            return 0;
          },
      .store_session_func =
          [](const signal_protocol_address* address, std::uint8_t* record, std::size_t size,
             std::uint8_t*, std::size_t, void* user_data) {
            Of(user_data).sessions[Key(address)] = Bytes(record, record + size);
            return 0;
          },
      .contains_session_func =
          [](const signal_protocol_address* address, void* user_data) {
            return Of(user_data).sessions.contains(Key(address)) ? 1 : 0;
          },
      .delete_session_func =
          [](const signal_protocol_address* address, void* user_data) {
            return static_cast<int>(Of(user_data).sessions.erase(Key(address)));
          },
      .delete_all_sessions_func = [](const char*, std::size_t, void*) { return 0; },
      .destroy_func = nullptr,
      .user_data = this};
  const signal_protocol_pre_key_store pre_key_store{
      .load_pre_key =
          [](signal_buffer** record, std::uint32_t id, void* user_data) {
            return Load(Of(user_data).pre_keys, id, record) ? SG_SUCCESS : SG_ERR_INVALID_KEY_ID;
          },
      .store_pre_key =
          [](std::uint32_t id, std::uint8_t* record, std::size_t size, void* user_data) {
            Of(user_data).pre_keys[id] = Bytes(record, record + size);
            return 0;
          },
      .contains_pre_key =
          [](std::uint32_t id, void* user_data) {
            return Of(user_data).pre_keys.contains(id) ? 1 : 0;
          },
      .remove_pre_key =
          [](std::uint32_t id, void* user_data) {
            Of(user_data).pre_keys.erase(id);
            return 0;
          },
      .destroy_func = nullptr,
      .user_data = this};
  const signal_protocol_signed_pre_key_store signed_store{
      .load_signed_pre_key =
          [](signal_buffer** record, std::uint32_t id, void* user_data) {
            return Load(Of(user_data).signed_pre_keys, id, record) ? SG_SUCCESS
                                                                   : SG_ERR_INVALID_KEY_ID;
          },
      .store_signed_pre_key =
          [](std::uint32_t id, std::uint8_t* record, std::size_t size, void* user_data) {
            Of(user_data).signed_pre_keys[id] = Bytes(record, record + size);
            return 0;
          },
      .contains_signed_pre_key =
          [](std::uint32_t id, void* user_data) {
            return Of(user_data).signed_pre_keys.contains(id) ? 1 : 0;
          },
      .remove_signed_pre_key =
          [](std::uint32_t id, void* user_data) {
            Of(user_data).signed_pre_keys.erase(id);
            return 0;
          },
      .destroy_func = nullptr,
      .user_data = this};
  const signal_protocol_identity_key_store identity_store{
      .get_identity_key_pair =
          [](signal_buffer** public_data, signal_buffer** private_data, void* user_data) {
            const State& state = Of(user_data);
            Check(ec_public_key_serialize(
                      public_data, ratchet_identity_key_pair_get_public(state.identity_pair.get())),
                  "serialise identity");
            Check(ec_private_key_serialize(private_data, ratchet_identity_key_pair_get_private(
                                                             state.identity_pair.get())),
                  "serialise identity");
            return 0;
          },
      .get_local_registration_id =
          [](void* user_data, std::uint32_t* id) {
            *id = Of(user_data).registration_id;
            return 0;
          },
      .save_identity =
          [](const signal_protocol_address* address, std::uint8_t* key, std::size_t size,
             void* user_data) {
            if (key) {
              Of(user_data).identities[Key(address)] = Bytes(key, key + size);
            } else {
              Of(user_data).identities.erase(Key(address));
            }
            return 0;
          },
      .is_trusted_identity =
          [](const signal_protocol_address* address, std::uint8_t* key, std::size_t size,
             void* user_data) {
            const auto& identities = Of(user_data).identities;
            auto it = identities.find(Key(address));
            return it == identities.end() || Equal(it->second, ByteView(key, size)) ? 1 : 0;
          },
      .destroy_func = nullptr,
      .user_data = this};
  const signal_protocol_sender_key_store sender_key_store{
      .store_sender_key =
          [](const signal_protocol_sender_key_name* name, std::uint8_t* record, std::size_t size,
             std::uint8_t*, std::size_t, void* user_data) {
            Of(user_data).sender_keys[Key(name)] = Bytes(record, record + size);
            return 0;
          },
      .load_sender_key =
          [](signal_buffer** record, signal_buffer**, const signal_protocol_sender_key_name* name,
             void* user_data) { return Load(Of(user_data).sender_keys, Key(name), record); },
      .destroy_func = nullptr,
      .user_data = this};

  Check(signal_protocol_store_context_set_session_store(store, &sessions_store), "session store");
  Check(signal_protocol_store_context_set_pre_key_store(store, &pre_key_store), "pre-key store");
  Check(signal_protocol_store_context_set_signed_pre_key_store(store, &signed_store),
        "signed pre-key store");
  Check(signal_protocol_store_context_set_identity_key_store(store, &identity_store),
        "identity store");
  Check(signal_protocol_store_context_set_sender_key_store(store, &sender_key_store),
        "sender-key store");
}

Peer::Peer(std::uint32_t registration_id) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.registration_id = registration_id;
  Check(signal_context_create(&state.context, state_.get()), "context");
  const signal_crypto_provider provider{.random_func = RandomBytes,
                                        .hmac_sha256_init_func = HmacInit,
                                        .hmac_sha256_update_func = HmacUpdate,
                                        .hmac_sha256_final_func = HmacFinal,
                                        .hmac_sha256_cleanup_func = HmacCleanup,
                                        .sha512_digest_init_func = Sha512Init,
                                        .sha512_digest_update_func = Sha512Update,
                                        .sha512_digest_final_func = Sha512Final,
                                        .sha512_digest_cleanup_func = Sha512Cleanup,
                                        .encrypt_func = EncryptCallback,
                                        .decrypt_func = DecryptCallback,
                                        .user_data = nullptr};
  Check(signal_context_set_crypto_provider(state.context, &provider), "crypto provider");
  Check(signal_protocol_store_context_create(&state.store, state.context), "store context");
  state.InstallStores();

  ratchet_identity_key_pair* identity = nullptr;
  Check(signal_protocol_key_helper_generate_identity_key_pair(&identity, state.context),
        "identity");
  state.identity_pair.reset(identity);
  state.identity = OurKey(ratchet_identity_key_pair_get_public(identity));

  session_signed_pre_key* signed_pre_key = nullptr;
  Check(signal_protocol_key_helper_generate_signed_pre_key(&signed_pre_key, identity, 1, 0,
                                                           state.context),
        "signed pre-key");
  const Ref<session_signed_pre_key> owned(signed_pre_key);
  Check(signal_protocol_signed_pre_key_store_key(state.store, signed_pre_key), "store signed");
  const std::uint8_t* signature = session_signed_pre_key_get_signature(signed_pre_key);
  state.signed_part = signal::PreKeyBundle{
      .registration_id = registration_id,
      .device_id = 1,
      .signed_pre_key_id = 1,
      .signed_pre_key =
          OurKey(ec_key_pair_get_public(session_signed_pre_key_get_key_pair(signed_pre_key))),
      .signed_pre_key_signature =
          Bytes(signature, signature + session_signed_pre_key_get_signature_len(signed_pre_key)),
      .identity_key = state.identity};
}

Peer::~Peer() {
  state_->identity_pair.reset();
  signal_protocol_store_context_destroy(state_->store);
  signal_context_destroy(state_->context);
}

const signal::PublicKey& Peer::identity() const { return state_->identity; }

signal::PreKeyBundle Peer::Bundle(std::optional<std::uint32_t> one_time_key_id) {
  signal::PreKeyBundle bundle = state_->signed_part;
  if (one_time_key_id) {
    ec_key_pair* pair = nullptr;
    Check(curve_generate_key_pair(state_->context, &pair), "pre-key");
    const Ref<ec_key_pair> owned_pair(pair);
    session_pre_key* pre_key = nullptr;
    Check(session_pre_key_create(&pre_key, *one_time_key_id, pair), "pre-key");
    const Ref<session_pre_key> owned(pre_key);
    Check(signal_protocol_pre_key_store_key(state_->store, pre_key), "store pre-key");
    bundle.pre_key_id = one_time_key_id;
    bundle.pre_key = OurKey(ec_key_pair_get_public(pair));
  }
  return bundle;
}

bool Peer::HasPreKey(std::uint32_t id) const { return state_->pre_keys.contains(id); }

namespace {

Ref<ec_public_key> TheirKey(signal_context* context, const signal::PublicKey& key) {
  const Bytes serialised = key.Serialize();
  ec_public_key* decoded = nullptr;
  Check(curve_decode_point(&decoded, serialised.data(), serialised.size(), context), "decode key");
  return Ref<ec_public_key>(decoded);
}

Bytes Serialised(ciphertext_message* message) {
  return ToBytes(ciphertext_message_get_serialized(message));
}

}  // namespace

void Peer::ProcessBundle(const signal::Address& remote, const signal::PreKeyBundle& bundle) {
  const CAddress address(remote);
  Ref<ec_public_key> pre_key;
  if (bundle.pre_key) pre_key = TheirKey(state_->context, *bundle.pre_key);
  const Ref<ec_public_key> signed_pre_key = TheirKey(state_->context, bundle.signed_pre_key);
  const Ref<ec_public_key> identity = TheirKey(state_->context, bundle.identity_key);
  session_pre_key_bundle* c_bundle = nullptr;
  Check(session_pre_key_bundle_create(
            &c_bundle, bundle.registration_id, static_cast<int>(bundle.device_id),
            bundle.pre_key_id.value_or(0), pre_key.get(), bundle.signed_pre_key_id,
            signed_pre_key.get(), bundle.signed_pre_key_signature.data(),
            bundle.signed_pre_key_signature.size(), identity.get()),
        "bundle");
  const Ref<session_pre_key_bundle> owned(c_bundle);
  session_builder* builder = nullptr;
  Check(session_builder_create(&builder, state_->store, &address.c, state_->context), "builder");
  const int code = session_builder_process_pre_key_bundle(builder, c_bundle);
  session_builder_free(builder);
  Check(code, "process bundle");
}

signal::CiphertextMessage Peer::Encrypt(const signal::Address& remote, ByteView plaintext) {
  const CAddress address(remote);
  session_cipher* cipher = nullptr;
  Check(session_cipher_create(&cipher, state_->store, &address.c, state_->context), "cipher");
  ciphertext_message* message = nullptr;
  const int code = session_cipher_encrypt(cipher, plaintext.data(), plaintext.size(), &message);
  session_cipher_free(cipher);
  Check(code, "encrypt");
  const Ref<ciphertext_message> owned(message);
  return {.type = static_cast<signal::MessageType>(ciphertext_message_get_type(message)),
          .serialized = Serialised(message)};
}

Result<Bytes> Peer::Decrypt(const signal::Address& remote,
                            const signal::CiphertextMessage& message) {
  const CAddress address(remote);
  session_cipher* cipher = nullptr;
  Check(session_cipher_create(&cipher, state_->store, &address.c, state_->context), "cipher");
  signal_buffer* plaintext = nullptr;
  int code = 0;
  const Bytes& bytes = message.serialized;
  if (message.type == signal::MessageType::kPreKey) {
    pre_key_signal_message* parsed = nullptr;
    code = pre_key_signal_message_deserialize(&parsed, bytes.data(), bytes.size(), state_->context);
    const Ref<pre_key_signal_message> owned(parsed);
    if (code == SG_SUCCESS) {
      code = session_cipher_decrypt_pre_key_signal_message(cipher, parsed, nullptr, &plaintext);
    }
  } else {
    signal_message* parsed = nullptr;
    code = signal_message_deserialize(&parsed, bytes.data(), bytes.size(), state_->context);
    const Ref<signal_message> owned(parsed);
    if (code == SG_SUCCESS) {
      code = session_cipher_decrypt_signal_message(cipher, parsed, nullptr, &plaintext);
    }
  }
  session_cipher_free(cipher);
  return Outcome(code, plaintext);
}

Bytes Peer::CreateGroupSession(const signal::SenderKeyName& name) {
  const CSenderKeyName c_name(name);
  group_session_builder* builder = nullptr;
  Check(group_session_builder_create(&builder, state_->store, state_->context), "group builder");
  sender_key_distribution_message* message = nullptr;
  const int code = group_session_builder_create_session(builder, &message, &c_name.c);
  group_session_builder_free(builder);
  Check(code, "create group session");
  const Ref<sender_key_distribution_message> owned(message);
  return Serialised(reinterpret_cast<ciphertext_message*>(message));
}

void Peer::ProcessGroupSession(const signal::SenderKeyName& name, ByteView distribution) {
  const CSenderKeyName c_name(name);
  sender_key_distribution_message* message = nullptr;
  Check(sender_key_distribution_message_deserialize(&message, distribution.data(),
                                                    distribution.size(), state_->context),
        "parse distribution");
  const Ref<sender_key_distribution_message> owned(message);
  group_session_builder* builder = nullptr;
  Check(group_session_builder_create(&builder, state_->store, state_->context), "group builder");
  const int code = group_session_builder_process_session(builder, &c_name.c, message);
  group_session_builder_free(builder);
  Check(code, "process distribution");
}

Bytes Peer::GroupEncrypt(const signal::SenderKeyName& name, ByteView plaintext) {
  const CSenderKeyName c_name(name);
  group_cipher* cipher = nullptr;
  Check(group_cipher_create(&cipher, state_->store, &c_name.c, state_->context), "group cipher");
  ciphertext_message* message = nullptr;
  const int code = group_cipher_encrypt(cipher, plaintext.data(), plaintext.size(), &message);
  group_cipher_free(cipher);
  Check(code, "group encrypt");
  const Ref<ciphertext_message> owned(message);
  return Serialised(message);
}

Result<Bytes> Peer::GroupDecrypt(const signal::SenderKeyName& name, ByteView bytes) {
  const CSenderKeyName c_name(name);
  sender_key_message* message = nullptr;
  int code = sender_key_message_deserialize(&message, bytes.data(), bytes.size(), state_->context);
  const Ref<sender_key_message> owned(message);
  signal_buffer* plaintext = nullptr;
  if (code == SG_SUCCESS) {
    group_cipher* cipher = nullptr;
    Check(group_cipher_create(&cipher, state_->store, &c_name.c, state_->context), "group cipher");
    code = group_cipher_decrypt(cipher, message, nullptr, &plaintext);
    group_cipher_free(cipher);
  }
  return Outcome(code, plaintext);
}

Bytes Peer::Sign(ByteView message) {
  signal_buffer* signature = nullptr;
  Check(
      curve_calculate_signature(state_->context, &signature,
                                ratchet_identity_key_pair_get_private(state_->identity_pair.get()),
                                message.data(), message.size()),
      "sign");
  const Buffer owned(signature);
  return ToBytes(signature);
}

bool Peer::Verify(const signal::PublicKey& key, ByteView message, ByteView signature) {
  const Ref<ec_public_key> decoded = TheirKey(state_->context, key);
  return curve_verify_signature(decoded.get(), message.data(), message.size(), signature.data(),
                                signature.size()) == 1;
}

}  // namespace ostrel::signal_peer
