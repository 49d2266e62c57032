"""Runs the handshake's symmetric steps with a general Noise library, for comparison.

Arguments: the hex of the client's ephemeral and static private keys, the server's ephemeral and
static private keys, the certificate payload and the client payload. Prints one "name hex" line per
value that the C++ side computes too. Exits with 77 when the library is missing.
"""
import sys

try:
    from dissononce.cipher.aesgcm import AESGCMCipher
    from dissononce.dh.x25519.private import PrivateKey
    from dissononce.dh.x25519.x25519 import X25519DH
    from dissononce.hash.sha256 import SHA256Hash
    from dissononce.processing.impl.cipherstate import CipherState
    from dissononce.processing.impl.symmetricstate import SymmetricState
except ImportError:
    sys.exit(77)

NAME = b"Noise_XX_25519_AESGCM_SHA256"
PROLOGUE = b"WA\x06\x03"

ce_priv, cs_priv, se_priv, ss_priv, certificate, payload = (bytes.fromhex(a) for a in sys.argv[1:7])
dh = X25519DH()


def keypair(private):
    return dh.generate_keypair(PrivateKey(private))


ce, cs, se, ss = keypair(ce_priv), keypair(cs_priv), keypair(se_priv), keypair(ss_priv)


def state():
    s = SymmetricState(CipherState(AESGCMCipher()), SHA256Hash())
    s.initialize_symmetric(NAME)
    s.mix_hash(PROLOGUE)
    return s


def out(name, value):
    print(name, value.hex())


server = state()
server.mix_hash(ce.public.data)
server.mix_hash(se.public.data)
server.mix_key(dh.dh(se, ce.public))
static_sealed = server.encrypt_and_hash(ss.public.data)
server.mix_key(dh.dh(ss, ce.public))
certificate_sealed = server.encrypt_and_hash(certificate)
out("server_static", static_sealed)
out("certificate", certificate_sealed)

client = state()
client.mix_hash(ce.public.data)
client.mix_hash(se.public.data)
client.mix_key(dh.dh(ce, se.public))
assert client.decrypt_and_hash(static_sealed) == ss.public.data
client.mix_key(dh.dh(ce, ss.public))
assert client.decrypt_and_hash(certificate_sealed) == certificate
client_static_sealed = client.encrypt_and_hash(cs.public.data)
client.mix_key(dh.dh(cs, se.public))
payload_sealed = client.encrypt_and_hash(payload)
out("client_static", client_static_sealed)
out("payload", payload_sealed)
write, read = client.split()
# The first transport frame each way, to compare the keys and the nonce layout.
out("first_write", write.encrypt_with_ad(b"", b"frame"))
out("first_read", read.encrypt_with_ad(b"", b"frame"))
