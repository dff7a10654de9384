// Known answers for SHA-256 and Ed25519, and the refusals that signature checks depend on.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {
namespace {

// Checks the hash and signature functions against published answers, and checks which altered or
// wrongly sized inputs verification refuses. The vectors are kept as lowercase hex: Unhex turns
// them into bytes for the calls, AsBytes lends strings and vectors as byte views, and Hex turns
// results back into text, so a mismatch prints readably. The tests share only the constant vector
// table and can run in any order. Three of the Ed25519 tests pick its entries by index, so
// reordering the table changes what they test.
std::vector<std::uint8_t> Unhex(std::string_view text) {
  auto nibble = [](char c) -> std::uint8_t {
    // Takes the digits 0-9 and lowercase a-f only, with no check: 'a' gives 10 and 'f' gives 15,
    // so "af" becomes 10 << 4 | 15 = 175.
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  std::vector<std::uint8_t> bytes;
  // Testing i + 1 keeps both reads inside the text: an empty string gives no bytes, and an odd
  // last digit is dropped.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return bytes;
}

template <typename Bytes>
std::string Hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (auto b : bytes) {
    // The cast lets one template serve std::byte, which cannot index an array, and signed types,
    // whose negative values would index before the table. 0xe3 gives 'e', then '3'.
    text += kDigits[static_cast<std::uint8_t>(b) >> 4];
    text += kDigits[static_cast<std::uint8_t>(b) & 15];
  }
  return text;
}

// Both overloads return views that own nothing, so the argument must outlive the use; a temporary
// lasts until the end of the full expression, long enough for a call. A literal arrives here
// through string_view, so its terminating zero is not part of the bytes.
std::span<const std::byte> AsBytes(std::string_view text) { return std::as_bytes(std::span(text)); }
std::span<const std::byte> AsBytes(const std::vector<std::uint8_t>& v) {
  return std::as_bytes(std::span(v));
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(Hex(Sha256Of({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256Of(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message is 56 bytes long. The padding byte and the 8-byte length bring it to 65, one more
  // than a 64-byte block holds, so the padding spills into a second block.
  EXPECT_EQ(Hex(Sha256Of(AsBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Md5, KnownAnswers) {
  EXPECT_EQ(Hex(Md5Of({})), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hex(Md5Of(AsBytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Sha256, StreamingInUnevenPiecesEqualsOneShot) {
  std::string data(3 * 65536 + 17, '\0');
  // Adding i / 7 keeps the bytes from repeating every 256: index 0 holds 0, but index 256 holds
  // 36. Swapped or repeated blocks would therefore change the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 7);
  Sha256 hash;
  std::size_t at = 0;
  // The sizes work around the 64-byte block: an empty update, 1 + 63 to fill a block exactly, a
  // whole block, then 65 to end one byte past a boundary. They add up to 104289 of the 196625
  // bytes, so substr stays in range and the last update gets the remaining 92336.
  for (std::size_t piece : {0u, 1u, 63u, 64u, 65u, 4096u, 100000u}) {
    hash.Update(AsBytes(std::string_view(data).substr(at, piece)));
    at += piece;
  }
  hash.Update(AsBytes(std::string_view(data).substr(at)));
  EXPECT_EQ(hash.Finish(), Sha256Of(AsBytes(data)));
}

TEST(Sha256, FinishStartsOver) {
  Sha256 hash;
  hash.Update(AsBytes("something else"));
  (void)hash.Finish();
  // The same object is used again without a reset. If Finish left any state behind, this digest
  // would also cover the earlier text and differ from that of "abc" alone.
  hash.Update(AsBytes("abc"));
  EXPECT_EQ(hash.Finish(), Sha256Of(AsBytes("abc")));
}

// All fields but the name are lowercase hex, because the results of Hex are compared with them as
// text. Seed and public key are 32 bytes (64 digits) and the signature is 64 bytes; the message
// may be empty.
struct Rfc8032Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, Ed25519.
const Rfc8032Vector kRfc8032Vectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f5"
     "4e9f77b1e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37"
     "c93a1b270b20329d658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efc"
     "b8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b"
     "3b310da903401aa62100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573c"
     "b116dbefefd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204"
     "ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958"
     "d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
     "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f27088d78b7e883c8759d2c4f5c6"
     "5adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2"
     "cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128bab27af87a"
     "71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
     "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9"
     "b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb"
     "038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f672451"
     "7b65e614ad6808d6f6ee34dff7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
     "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e"
     "2ab47b57f7f7276cd419c17a3ca8e1b939ae49e488acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d"
     "5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e6aed3fb0"
     "f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041"
     "e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa9"
     "33a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380db2eaaa707b4c4185"
     "c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8cac60c905c"
     "15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
     "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
     "a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032Vectors) {
    SCOPED_TRACE(v.name);
    auto seed = Unhex(v.seed);
    auto message = Unhex(v.message);
    auto expected_signature = Unhex(v.signature);

    auto public_key = Ed25519PublicKey(seed);
    // ASSERT leaves the test before an empty result is dereferenced, which also skips the vectors
    // that follow; the EXPECT checks let the loop go on.
    ASSERT_TRUE(public_key.has_value()) << public_key.error().message();
    EXPECT_EQ(Hex(*public_key), v.public_key);

    // Ed25519 signing is deterministic, with no random input, so the signature can be compared
    // byte for byte.
    auto signature = Ed25519Sign(seed, AsBytes(message));
    ASSERT_TRUE(signature.has_value()) << signature.error().message();
    EXPECT_EQ(Hex(*signature), v.signature);

    // Uses the published key and signature rather than the ones computed above, so verification is
    // tested independently of signing.
    EXPECT_TRUE(Ed25519Verify(Unhex(v.public_key), AsBytes(message), expected_signature));
  }
}

TEST(Ed25519, RoundTripWithFreshKeyAndTampering) {
  auto seed = Ed25519NewSeed();
  ASSERT_TRUE(seed.has_value());
  auto other_seed = Ed25519NewSeed();
  ASSERT_TRUE(other_seed.has_value());
  EXPECT_NE(*seed, *other_seed);
  auto public_key = Ed25519PublicKey(*seed);
  ASSERT_TRUE(public_key.has_value());

  const std::string message = "{\"schema\": 1}\n";
  auto signature = Ed25519Sign(*seed, AsBytes(message));
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(Ed25519Verify(*public_key, AsBytes(message), *signature));

  std::string changed = message;
  // Swaps the final newline for a space, keeping the length; the next check lengthens the message
  // instead.
  changed.back() = ' ';
  EXPECT_FALSE(Ed25519Verify(*public_key, AsBytes(changed), *signature));
  EXPECT_FALSE(Ed25519Verify(*public_key, AsBytes(message + " "), *signature));

  // A signature is two 32-byte halves, R then S. These offsets are the first and last byte of each
  // half.
  for (std::size_t at : {0u, 31u, 32u, 63u}) {
    // A fresh copy each round, so exactly one bit is wrong at a time.
    auto bad = *signature;
    bad[at] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(*public_key, AsBytes(message), bad)) << "byte " << at;
  }
  auto other_key = Ed25519PublicKey(*other_seed);
  ASSERT_TRUE(other_key.has_value());
  EXPECT_FALSE(Ed25519Verify(*other_key, AsBytes(message), *signature));
}

TEST(Ed25519, SignatureWithScalarAboveGroupOrderIsRefused) {
  auto seed = Unhex(kRfc8032Vectors[1].seed);
  auto message = Unhex(kRfc8032Vectors[1].message);
  auto signature = Unhex(kRfc8032Vectors[1].signature);
  // Bytes 32 to 63 hold the scalar S, little-endian. Filled with 0xff it is 2^256 - 1, far above
  // the group order of about 2^252, while R stays as published.
  for (std::size_t i = 32; i < 64; ++i) signature[i] = 0xff;
  EXPECT_FALSE(Ed25519Verify(Unhex(kRfc8032Vectors[1].public_key), AsBytes(message), signature));
}

TEST(Ed25519, WrongSizesAreRefused) {
  const auto& v = kRfc8032Vectors[2];
  auto key = Unhex(v.public_key);
  auto message = Unhex(v.message);
  auto signature = Unhex(v.signature);
  // Shows that the untouched inputs pass, so each refusal below comes from the changed size alone.
  ASSERT_TRUE(Ed25519Verify(key, AsBytes(message), signature));

  auto short_key = key;
  short_key.pop_back();
  auto long_key = key;
  // The first 32 bytes are still the valid key, so a check that ignored the extra byte would
  // accept it.
  long_key.push_back(0);
  EXPECT_FALSE(Ed25519Verify(short_key, AsBytes(message), signature));
  EXPECT_FALSE(Ed25519Verify(long_key, AsBytes(message), signature));
  EXPECT_FALSE(Ed25519Verify({}, AsBytes(message), signature));

  auto short_signature = signature;
  short_signature.pop_back();
  auto long_signature = signature;
  long_signature.push_back(0);
  EXPECT_FALSE(Ed25519Verify(key, AsBytes(message), short_signature));
  EXPECT_FALSE(Ed25519Verify(key, AsBytes(message), long_signature));
  EXPECT_FALSE(Ed25519Verify(key, AsBytes(message), {}));

  auto seed = Unhex(v.seed);
  seed.pop_back();
  EXPECT_FALSE(Ed25519Sign(seed, AsBytes(message)).has_value());
  EXPECT_FALSE(Ed25519PublicKey(seed).has_value());
  // Grows the 31-byte seed to 33 with two zero bytes, so both a short and a long seed are tried
  // for signing.
  seed.resize(33);
  EXPECT_FALSE(Ed25519Sign(seed, AsBytes(message)).has_value());
}

TEST(Ed25519, LargeMessageIsSignedWhole) {
  // Pure Ed25519 over a message far larger than any internal buffer: a change in the last byte
  // must still be caught.
  std::vector<std::uint8_t> message(3 * 1024 * 1024 + 5);
  // 251 is prime, so the pattern does not line up with power-of-two buffer sizes, and a chunk
  // skipped or read twice would change the content.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i % 251);
  auto seed = Unhex(kRfc8032Vectors[0].seed);
  auto key = Unhex(kRfc8032Vectors[0].public_key);
  auto signature = Ed25519Sign(seed, AsBytes(message));
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(Ed25519Verify(key, AsBytes(message), *signature));
  // Flips the top bit of the last byte, index 3145732: 3145732 % 251 = 200 becomes 72.
  message.back() ^= 0x80;
  EXPECT_FALSE(Ed25519Verify(key, AsBytes(message), *signature));
}

}  // namespace
}  // namespace qvn
