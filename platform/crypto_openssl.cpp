// SHA-256 and pure Ed25519 through OpenSSL 3's EVP interface (libcrypto only, both platforms).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/crypto.h"

namespace qvn {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* Bytes(std::span<const std::byte> data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

// Called before anything else reaches the library. A libcrypto built with no-autoload-config
// (the launcher's own static copy) is meant never to read a configuration file (OPENSSL_CONF,
// or openssl.cnf in its built-in folder, which on Windows is \usr\local\ssl on the current
// drive), so that no file outside the launcher's folder can steer it; yet OpenSSL 3.0's object
// table still asks for one. Once the configuration is marked done without a file, every later
// request is a no-op. A system libcrypto keeps following the system's configuration, which
// TLS in the same process shares.
void NoConfigurationFile() {
#ifdef OPENSSL_NO_AUTOLOAD_CONFIG
  static const int done = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  static_cast<void>(done);
#endif
}

// An error naming the failed step and OpenSSL's first queued reason. The queue is emptied so
// that a failure never leaks into a later, unrelated call on this thread.
Error OpenSslError(const char* step) {
  std::string text = std::string("ed25519: ") + step + " failed";
  if (unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return Error(std::move(text));
}

Result<PkeyPtr> PrivateKeyFromSeed(std::span<const std::uint8_t> seed) {
  NoConfigurationFile();
  if (seed.size() != kEd25519KeyBytes) {
    return Fail("ed25519: a private key seed must be 32 bytes");
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return Fail(OpenSslError("loading the private key"));
  return key;
}

// Starting a SHA-256 context fails only when memory runs out; there is no sensible way to go on.
void StartSha256(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

}  // namespace

struct Sha256::Impl {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  NoConfigurationFile();
  if (!impl_->ctx) std::abort();
  StartSha256(impl_->ctx.get());
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::Update(std::span<const std::byte> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) std::abort();
}

// Returns the digest of everything passed so far and starts over, so the object can be reused.
Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    std::abort();
  }
  StartSha256(impl_->ctx.get());
  return digest;
}

Sha256Digest Sha256Of(std::span<const std::byte> data) {
  Sha256 hash;
  hash.Update(data);
  return hash.Finish();
}

Md5Digest Md5Of(std::span<const std::byte> data) {
  NoConfigurationFile();
  Md5Digest digest{};
  unsigned int length = 0;
  // EVP_Digest fails only when the library cannot allocate; the all-zero digest then matches no
  // ETag, which costs a part sent again and nothing else.
  if (EVP_Digest(Bytes(data), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    return Md5Digest{};
  }
  return digest;
}

bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::byte> message,
                   std::span<const std::uint8_t> signature) {
  if (public_key.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) {
    return false;
  }
  NoConfigurationFile();
  PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 takes no digest of its own (NULL md): the message goes in whole, unhashed, and
  // EVP_DigestVerify is the one-shot call that pure Ed25519 requires.
  bool valid = key && ctx &&
               EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), Bytes(message),
                                message.size()) == 1;
  // A refused signature may leave reasons on the thread's error queue; they are of no use here.
  if (!valid) ERR_clear_error();
  return valid;
}

Result<std::vector<std::uint8_t>> Ed25519Sign(std::span<const std::uint8_t> seed,
                                              std::span<const std::byte> message) {
  auto key = PrivateKeyFromSeed(seed);
  if (!key) return Fail(key.error());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return Fail(OpenSslError("allocating a signing context"));
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return Fail(OpenSslError("starting the signature"));
  }
  std::vector<std::uint8_t> signature(kEd25519SignatureBytes);
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, Bytes(message), message.size()) != 1 ||
      length != kEd25519SignatureBytes) {
    return Fail(OpenSslError("signing"));
  }
  return signature;
}

Result<std::array<std::uint8_t, 32>> Ed25519PublicKey(std::span<const std::uint8_t> seed) {
  auto key = PrivateKeyFromSeed(seed);
  if (!key) return Fail(key.error());
  std::array<std::uint8_t, 32> public_key{};
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    return Fail(OpenSslError("deriving the public key"));
  }
  return public_key;
}

Result<std::array<std::uint8_t, 32>> Ed25519NewSeed() {
  NoConfigurationFile();
  std::array<std::uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return Fail(OpenSslError("drawing a random seed"));
  }
  return seed;
}

}  // namespace qvn
