// SHA-256 (and MD5 for object stores' ETags) and pure Ed25519 (RFC 8032, no pre-hash, no context)
// through OpenSSL's libcrypto.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/error.h"

namespace qvn {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 over a stream of pieces.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void Update(std::span<const std::byte> data);
  Sha256Digest Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest Sha256Of(std::span<const std::byte> data);

using Md5Digest = std::array<std::uint8_t, 16>;

// MD5, only to compare with the ETags object stores give the parts of an upload: never as a
// check of integrity, which is SHA-256's job.
Md5Digest Md5Of(std::span<const std::byte> data);

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// True only for a 32-byte key, a 64-byte signature and a valid signature over `message`.
bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::byte> message,
                   std::span<const std::uint8_t> signature);

// Signs with the private key given as its 32-byte seed.
[[nodiscard]] Result<std::vector<std::uint8_t>> Ed25519Sign(std::span<const std::uint8_t> seed,
                                                            std::span<const std::byte> message);

// The public key of a 32-byte seed.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> Ed25519PublicKey(
    std::span<const std::uint8_t> seed);

// A fresh seed from the system's random source.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> Ed25519NewSeed();

}  // namespace qvn
