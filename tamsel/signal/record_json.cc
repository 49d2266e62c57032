/*
 * Turns session and sender-key records into JSON text and back. Encoding streams members through a
 * RecordWriter in a fixed order, which makes the text of a given record repeatable. Decoding first
 * parses the text into a json::Value tree, then reads it through Object, which finds members by
 * name and so accepts them in any order. An Object only points into the tree, so each decoder
 * keeps the tree in a local until the record is built. The first failed check ends decoding with
 * an error, never with a partial record.
 */
#include "tamsel/signal/record_json.h"

#include <limits>

#include "base/json/value.h"
#include "base/json/writer.h"

namespace ostrel::signal {
namespace {

// --- Writing ---------------------------------------------------------------------------------

class RecordWriter {
 public:
  // Lets callers write structure around the helpers below. Both go to the same writer, so the
  // calls must come in document order, with one value after each key.
  json::Writer& out() { return out_; }
  // Callable only on an rvalue, as in std::move(writer).Finish(), because it gives up the writer's
  // contents.
  std::string Finish() && {
    // The writer fails only for numbers without a JSON form, which records do not hold.
    return *std::move(out_).Finish();
  }

  // Has no null form: empty bytes come out as an empty string. Optional values go through Key or
  // OptionalPrivate instead.
  void Bytes(std::string_view key, ByteView bytes) {
    out_.Key(key);
    out_.String(Base64(bytes));
  }
  // A plain PublicKey can be passed too, since it converts to a filled optional.
  void Key(std::string_view key, const std::optional<PublicKey>& public_key) {
    out_.Key(key);
    if (public_key) {
      out_.String(Base64(public_key->Serialize()));
    } else {
      out_.Null();
    }
  }
  // Whether the optional is filled decides between null and a string, not the bytes in it: a key
  // of 32 zero bytes is still written as Base64.
  void OptionalPrivate(std::string_view key, const std::optional<PrivateKey>& private_key) {
    out_.Key(key);
    if (private_key) {
      out_.String(Base64(*private_key));
    } else {
      out_.Null();
    }
  }
  void Uint(std::string_view key, std::uint64_t value) {
    out_.Key(key);
    out_.Uint(value);
  }

  // The parameter's type needs its namespace because inside this class Chain names this method.
  // ReadChain is the counterpart and must look for the same member names.
  void Chain(const signal::Chain& chain) {
    out_.BeginObject();
    Key("SenderRatchetKeyPublic", chain.sender_ratchet_key);
    OptionalPrivate("SenderRatchetKeyPrivate", chain.sender_ratchet_private);
    out_.Key("ChainKey");
    out_.BeginObject();
    Bytes("Key", chain.chain_key.key);
    Uint("Index", chain.chain_key.index);
    out_.EndObject();
    out_.Key("MessageKeys");
    out_.BeginArray();
    for (const MessageKeys& keys : chain.message_keys) {
      out_.BeginObject();
      Bytes("CipherKey", keys.cipher_key);
      Bytes("MacKey", keys.mac_key);
      Bytes("IV", keys.iv);
      Uint("Index", keys.index);
      out_.EndObject();
    }
    out_.EndArray();
    out_.EndObject();
  }

  // Serves the current state and the archived ones alike. ReadState is the counterpart: a member
  // renamed here but not there would mostly read back as its default without an error, since few
  // members are required.
  void State(const SessionState& state) {
    out_.BeginObject();
    Key("LocalIdentityPublic", state.local_identity_public);
    Uint("LocalRegistrationID", state.local_registration_id);
    out_.Key("NeedsRefresh");
    out_.Bool(state.needs_refresh);
    out_.Key("PendingKeyExchange");
    if (const auto& exchange = state.pending_key_exchange) {
      out_.BeginObject();
      Uint("Sequence", exchange->sequence);
      // These six are plain byte strings, written as they are without going through PublicKey;
      // ReadState takes them back with BytesOrEmpty.
      Bytes("LocalBaseKeyPublic", exchange->local_base_key_public);
      Bytes("LocalBaseKeyPrivate", exchange->local_base_key_private);
      Bytes("LocalRatchetKeyPublic", exchange->local_ratchet_key_public);
      Bytes("LocalRatchetKeyPrivate", exchange->local_ratchet_key_private);
      Bytes("LocalIdentityKeyPublic", exchange->local_identity_key_public);
      Bytes("LocalIdentityKeyPrivate", exchange->local_identity_key_private);
      out_.EndObject();
    } else {
      out_.Null();
    }
    out_.Key("PendingPreKey");
    if (const auto& pending = state.pending_pre_key) {
      out_.BeginObject();
      // Written as an object whether or not there is an id, as earlier versions wrote it.
      out_.Key("PreKeyID");
      out_.BeginObject();
      // Zero is a valid id, so Value alone cannot tell it from a missing one. No id gives Value 0
      // with IsEmpty true; id 0 gives Value 0 with IsEmpty false.
      Uint("Value", pending->pre_key_id.value_or(0));
      out_.Key("IsEmpty");
      out_.Bool(!pending->pre_key_id);
      out_.EndObject();
      Uint("SignedPreKeyID", pending->signed_pre_key_id);
      Key("BaseKey", pending->base_key);
      out_.EndObject();
    } else {
      out_.Null();
    }
    Uint("PreviousCounter", state.previous_counter);
    out_.Key("ReceiverChains");
    out_.BeginArray();
    for (const signal::Chain& chain : state.receiver_chains) Chain(chain);
    out_.EndArray();
    Key("RemoteIdentityPublic", state.remote_identity_public);
    Uint("RemoteRegistrationID", state.remote_registration_id);
    Bytes("RootKey", state.root_key);
    Key("SenderBaseKey", state.sender_base_key);
    out_.Key("SenderChain");
    if (state.sender_chain) {
      Chain(*state.sender_chain);
    } else {
      out_.Null();
    }
    out_.Key("SessionVersion");
    // The one signed number in the record; it is read back with Object::Int, not Uint32.
    out_.Int(state.session_version);
    out_.EndObject();
  }

 private:
  json::Writer out_;
};

// --- Reading ---------------------------------------------------------------------------------

// An object of a record, read member by member; errors name the member.
class Object {
 public:
  // The way to get an Object from outside the class, so the methods can rely on value_ being a
  // JSON object when they call Find.
  static Result<Object> Of(const json::Value& value, std::string_view what) {
    if (value.kind() != json::Kind::kObject) {
      return Fail("{} is a JSON {}, not an object", what, json::KindName(value.kind()));
    }
    return Object(value, what);
  }

  // Nothing for an absent or null member.
  Result<std::optional<Object>> OptionalObject(std::string_view key) const {
    // Absent and null are treated alike, but a member of another kind is an error from Of and not
    // taken as missing.
    const json::Value* member = value_->Find(key);
    if (!member || member->IsNull()) return std::nullopt;
    TRY_ASSIGN(Object object, Of(*member, key));
    return object;
  }

  // An absent or null list is empty.
  Result<std::vector<Object>> List(std::string_view key) const {
    std::vector<Object> objects;
    const json::Value* member = value_->Find(key);
    if (!member || member->IsNull()) return objects;
    if (member->kind() != json::Kind::kArray) return Fail("{} is not a list", key);
    // Items carry the list's key as their name, so an error tells which list is wrong but not
    // which item. A null item fails, unlike a null list.
    for (const json::Value& item : member->items()) {
      TRY_ASSIGN(Object object, Of(item, key));
      objects.push_back(object);
    }
    return objects;
  }

  // Zero for an absent or null member. The range is checked before the cast, so 4294967295 is
  // accepted and 4294967296 is refused, not wrapped to 0.
  Result<std::uint32_t> Uint32(std::string_view key) const {
    const json::Value* member = value_->Find(key);
    if (!member || member->IsNull()) return 0;
    const std::optional<std::uint64_t> number = member->Uint64();
    if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
      return Fail("{} of {} is not an unsigned 32-bit number", key, what_);
    }
    return static_cast<std::uint32_t>(*number);
  }

  // Zero for an absent or null member. The 64-bit value is held against the limits of int first,
  // so the cast cannot change it.
  Result<int> Int(std::string_view key) const {
    const json::Value* member = value_->Find(key);
    if (!member || member->IsNull()) return 0;
    const std::optional<std::int64_t> number = member->Int64();
    if (!number || *number < std::numeric_limits<int>::min() ||
        *number > std::numeric_limits<int>::max()) {
      return Fail("{} of {} is not a number", key, what_);
    }
    return static_cast<int>(*number);
  }

  // False for an absent or null member. Only a JSON boolean counts otherwise; a number such as 0
  // fails.
  Result<bool> Bool(std::string_view key) const {
    const json::Value* member = value_->Find(key);
    if (!member || member->IsNull()) return false;
    if (member->kind() != json::Kind::kBool) return Fail("{} of {} is not a boolean", key, what_);
    return member->boolean();
  }

  // Nothing for an absent or null member.
  Result<std::optional<Bytes>> OptionalBytes(std::string_view key) const {
    const json::Value* member = value_->Find(key);
    if (!member || member->IsNull()) return std::nullopt;
    if (member->kind() != json::Kind::kString) return Fail("{} of {} is not a string", key, what_);
    // The prefix adds the member and its object to the decoder's error, which could not name them
    // itself.
    TRY_ASSIGN_PREFIX(Bytes bytes, FromBase64(member->text()), "{} of {}", key, what_);
    return bytes;
  }

  // For fields where a missing value and an empty one mean the same; use OptionalBytes where the
  // difference matters.
  Result<Bytes> BytesOrEmpty(std::string_view key) const {
    TRY_ASSIGN(std::optional<Bytes> bytes, OptionalBytes(key));
    return bytes.value_or(Bytes());
  }

  // An absent or null member gives N zero bytes, but a present one must have exactly N. For N = 32
  // the text "AAAA" decodes to three bytes and fails, and so does an empty string.
  template <std::size_t N>
  Result<ByteArray<N>> Array(std::string_view key) const {
    TRY_ASSIGN(const std::optional<Bytes> bytes, OptionalBytes(key));
    if (!bytes) return ByteArray<N>{};
    std::optional<ByteArray<N>> array = ToArray<N>(*bytes);
    if (!array) return Fail("{} of {} has {} bytes, not {}", key, what_, bytes->size(), N);
    return *array;
  }

  // Unlike Array, it reports a missing key as nothing, not as zeros, so a chain without a private
  // key stays distinct from one that has it. An empty string also counts as missing; any other
  // length than 32 bytes fails.
  Result<std::optional<PrivateKey>> OptionalPrivate(std::string_view key) const {
    TRY_ASSIGN(const std::optional<Bytes> bytes, OptionalBytes(key));
    if (!bytes || bytes->empty()) return std::nullopt;
    std::optional<PrivateKey> private_key = ToArray<32>(*bytes);
    if (!private_key) return Fail("{} of {} is not a private key", key, what_);
    return private_key;
  }

  Result<std::optional<PublicKey>> OptionalKey(std::string_view key) const {
    TRY_ASSIGN(const std::optional<Bytes> bytes, OptionalBytes(key));
    // An empty string counts as a missing key and does not reach DecodeLenient.
    if (!bytes || bytes->empty()) return std::nullopt;
    TRY_ASSIGN_PREFIX(PublicKey public_key, PublicKey::DecodeLenient(*bytes), "{} of {}", key,
                      what_);
    return public_key;
  }

  // Absent, null and empty members all end in the same "missing" error, since OptionalKey returns
  // nothing for each of them.
  Result<PublicKey> RequiredKey(std::string_view key) const {
    TRY_ASSIGN(const std::optional<PublicKey> public_key, OptionalKey(key));
    if (!public_key) return Fail("{} of {} is missing", key, what_);
    return *public_key;
  }

 private:
  Object(const json::Value& value, std::string_view what) : value_(&value), what_(what) {}

  // A pointer, not a reference, so that Objects can be copied and assigned. The json::Value must
  // outlive them.
  const json::Value* value_;
  // Only a view of the name. The names passed in this file are string literals, which last long
  // enough; a temporary string would leave it dangling.
  std::string_view what_;
};

// The ratchet public key is the only member a chain must have. Without a ChainKey object the chain
// keeps its default key and index, and without a MessageKeys list it has no message keys.
Result<Chain> ReadChain(const Object& object) {
  Chain chain;
  TRY_ASSIGN(chain.sender_ratchet_key, object.RequiredKey("SenderRatchetKeyPublic"));
  TRY_ASSIGN(chain.sender_ratchet_private, object.OptionalPrivate("SenderRatchetKeyPrivate"));
  TRY_ASSIGN(const std::optional<Object> chain_key, object.OptionalObject("ChainKey"));
  if (chain_key) {
    TRY_ASSIGN(chain.chain_key.key, chain_key->Array<32>("Key"));
    TRY_ASSIGN(chain.chain_key.index, chain_key->Uint32("Index"));
  }
  TRY_ASSIGN(const std::vector<Object> message_keys, object.List("MessageKeys"));
  for (const Object& item : message_keys) {
    // Array and Uint32 supply zeros for missing members, so an item fails only for a wrong kind,
    // length or range.
    MessageKeys keys;
    TRY_ASSIGN(keys.cipher_key, item.Array<32>("CipherKey"));
    TRY_ASSIGN(keys.mac_key, item.Array<32>("MacKey"));
    TRY_ASSIGN(keys.iv, item.Array<16>("IV"));
    TRY_ASSIGN(keys.index, item.Uint32("Index"));
    chain.message_keys.push_back(keys);
  }
  return chain;
}

// No member is required at this level, so an empty object gives a default state. The errors come
// from malformed members and from two required keys further down: BaseKey in PendingPreKey and
// SenderRatchetKeyPublic in a chain.
Result<SessionState> ReadState(const Object& object) {
  SessionState state;
  TRY_ASSIGN(state.local_identity_public, object.OptionalKey("LocalIdentityPublic"));
  TRY_ASSIGN(state.local_registration_id, object.Uint32("LocalRegistrationID"));
  TRY_ASSIGN(state.needs_refresh, object.Bool("NeedsRefresh"));
  TRY_ASSIGN(const std::optional<Object> exchange, object.OptionalObject("PendingKeyExchange"));
  if (exchange) {
    // Created before its members are read, so the object's presence alone makes the exchange
    // pending, even if its members are missing.
    PendingKeyExchange& kept = state.pending_key_exchange.emplace();
    TRY_ASSIGN(kept.sequence, exchange->Uint32("Sequence"));
    TRY_ASSIGN(kept.local_base_key_public, exchange->BytesOrEmpty("LocalBaseKeyPublic"));
    TRY_ASSIGN(kept.local_base_key_private, exchange->BytesOrEmpty("LocalBaseKeyPrivate"));
    TRY_ASSIGN(kept.local_ratchet_key_public, exchange->BytesOrEmpty("LocalRatchetKeyPublic"));
    TRY_ASSIGN(kept.local_ratchet_key_private, exchange->BytesOrEmpty("LocalRatchetKeyPrivate"));
    TRY_ASSIGN(kept.local_identity_key_public, exchange->BytesOrEmpty("LocalIdentityKeyPublic"));
    TRY_ASSIGN(kept.local_identity_key_private, exchange->BytesOrEmpty("LocalIdentityKeyPrivate"));
  }
  TRY_ASSIGN(const std::optional<Object> pending, object.OptionalObject("PendingPreKey"));
  if (pending) {
    PendingPreKey& kept = state.pending_pre_key.emplace();
    TRY_ASSIGN(const std::optional<Object> id, pending->OptionalObject("PreKeyID"));
    if (id) {
      // Both members are read before the flag decides, so a malformed Value fails even where
      // IsEmpty is true. With IsEmpty false, a Value of 0 is kept as id 0.
      TRY_ASSIGN(const bool empty, id->Bool("IsEmpty"));
      TRY_ASSIGN(const std::uint32_t value, id->Uint32("Value"));
      if (!empty) kept.pre_key_id = value;
    }
    TRY_ASSIGN(kept.signed_pre_key_id, pending->Uint32("SignedPreKeyID"));
    TRY_ASSIGN(kept.base_key, pending->RequiredKey("BaseKey"));
  }
  TRY_ASSIGN(state.previous_counter, object.Uint32("PreviousCounter"));
  TRY_ASSIGN(const std::vector<Object> receiver_chains, object.List("ReceiverChains"));
  for (const Object& item : receiver_chains) {
    TRY_ASSIGN(Chain chain, ReadChain(item));
    state.receiver_chains.push_back(std::move(chain));
  }
  TRY_ASSIGN(state.remote_identity_public, object.OptionalKey("RemoteIdentityPublic"));
  TRY_ASSIGN(state.remote_registration_id, object.Uint32("RemoteRegistrationID"));
  TRY_ASSIGN(state.root_key, object.Array<32>("RootKey"));
  TRY_ASSIGN(state.sender_base_key, object.OptionalKey("SenderBaseKey"));
  TRY_ASSIGN(const std::optional<Object> sender_chain, object.OptionalObject("SenderChain"));
  if (sender_chain) {
    // A null or absent SenderChain leaves the optional empty; it does not become a chain of zeros.
    TRY_ASSIGN(state.sender_chain, ReadChain(*sender_chain));
  }
  TRY_ASSIGN(state.session_version, object.Int("SessionVersion"));
  return state;
}

// Both decoders parse through here and share the limit. The seven levels are the record,
// PreviousStates, a state, ReceiverChains, a chain, MessageKeys and one entry. Another level of
// nesting in the stored form uses up the one to spare.
Result<json::Value> ParseRecord(ByteView text) {
  // An archived state's skipped message keys lie seven deep; no stored record nests deeper.
  return json::Parse(AsText(text), {.max_depth = 8});
}

}  // namespace

std::string EncodeSessionRecord(const SessionRecord& record) {
  RecordWriter writer;
  // An alias of the writer's own output, so direct calls and calls to State land in the same text.
  json::Writer& out = writer.out();
  out.BeginObject();
  out.Key("SessionState");
  writer.State(record.state());
  out.Key("PreviousStates");
  out.BeginArray();
  for (const SessionState& state : record.previous_states()) writer.State(state);
  out.EndArray();
  out.EndObject();
  return std::move(writer).Finish();
}

Result<SessionRecord> DecodeSessionRecord(ByteView json) {
  TRY_ASSIGN(const json::Value value, ParseRecord(json));
  TRY_ASSIGN(const Object record, Object::Of(value, "session record"));
  SessionState current;
  TRY_ASSIGN(const std::optional<Object> state, record.OptionalObject("SessionState"));
  // A missing or null SessionState is no error; the record then has a default current state, and
  // its archived states are still read.
  if (state) {
    TRY_ASSIGN(current, ReadState(*state));
  }
  std::vector<SessionState> previous;
  TRY_ASSIGN(const std::vector<Object> archived, record.List("PreviousStates"));
  // Archived states keep the order of the list, as they do in EncodeSessionRecord. One bad state
  // fails the whole record.
  for (const Object& item : archived) {
    TRY_ASSIGN(SessionState kept, ReadState(item));
    previous.push_back(std::move(kept));
  }
  return SessionRecord(std::move(current), std::move(previous));
}

// Builds its objects directly on the writer, as RecordWriter has no method for sender-key states.
// The member names must match those in DecodeSenderKeyRecord.
std::string EncodeSenderKeyRecord(const SenderKeyRecord& record) {
  RecordWriter writer;
  json::Writer& out = writer.out();
  out.BeginObject();
  out.Key("SenderKeyStates");
  out.BeginArray();
  for (const SenderKeyState& state : record.states) {
    out.BeginObject();
    out.Key("Keys");
    out.BeginArray();
    for (const SenderMessageKey& key : state.message_keys) {
      out.BeginObject();
      writer.Uint("Iteration", key.iteration);
      writer.Bytes("IV", key.iv);
      writer.Bytes("CipherKey", key.cipher_key);
      writer.Bytes("Seed", key.seed);
      out.EndObject();
    }
    out.EndArray();
    writer.Uint("KeyID", state.key_id);
    out.Key("SenderChainKey");
    out.BeginObject();
    writer.Uint("Iteration", state.chain_key.iteration);
    writer.Bytes("ChainKey", state.chain_key.chain_key);
    out.EndObject();
    // Null when the state holds only the public half of the signing key.
    writer.OptionalPrivate("SigningKeyPrivate", state.signing_key_private);
    writer.Key("SigningKeyPublic", state.signing_key_public);
    out.EndObject();
  }
  out.EndArray();
  out.EndObject();
  return std::move(writer).Finish();
}

Result<SenderKeyRecord> DecodeSenderKeyRecord(ByteView json) {
  TRY_ASSIGN(const json::Value value, ParseRecord(json));
  TRY_ASSIGN(const Object object, Object::Of(value, "sender-key record"));
  SenderKeyRecord record;
  // A null or absent list gives a record without states, not an error.
  TRY_ASSIGN(const std::vector<Object> states, object.List("SenderKeyStates"));
  for (const Object& item : states) {
    SenderKeyState state;
    TRY_ASSIGN(const std::vector<Object> keys, item.List("Keys"));
    for (const Object& key_object : keys) {
      SenderMessageKey key;
      TRY_ASSIGN(key.iteration, key_object.Uint32("Iteration"));
      TRY_ASSIGN(key.iv, key_object.Array<16>("IV"));
      TRY_ASSIGN(key.cipher_key, key_object.Array<32>("CipherKey"));
      TRY_ASSIGN(key.seed, key_object.Array<32>("Seed"));
      state.message_keys.push_back(key);
    }
    TRY_ASSIGN(state.key_id, item.Uint32("KeyID"));
    TRY_ASSIGN(const std::optional<Object> chain, item.OptionalObject("SenderChainKey"));
    if (chain) {
      TRY_ASSIGN(state.chain_key.iteration, chain->Uint32("Iteration"));
      TRY_ASSIGN(state.chain_key.chain_key, chain->Array<32>("ChainKey"));
    }
    TRY_ASSIGN(state.signing_key_private, item.OptionalPrivate("SigningKeyPrivate"));
    // The only member a state must have. The private half before it may be missing and then stays
    // empty, so encoding the record again writes null once more.
    TRY_ASSIGN(state.signing_key_public, item.RequiredKey("SigningKeyPublic"));
    record.states.push_back(std::move(state));
  }
  return record;
}

}  // namespace ostrel::signal
