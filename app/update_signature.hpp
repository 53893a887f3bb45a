#pragma once
// Minisign signatures (Ed25519, optionally over the BLAKE2b-512 digest): the public key the build
// carries, the signature the manifest carries, and the check of a download against both.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::update {

inline constexpr std::size_t kKeyIdSize = 8;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

struct PublicKey {
  std::array<std::uint8_t, kKeyIdSize> key_id{};
  std::array<std::uint8_t, kPublicKeySize> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512 digest
  std::array<std::uint8_t, kKeyIdSize> key_id{};
  std::array<std::uint8_t, kSignatureSize> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, kSignatureSize> global_signature{};  // over signature || trusted comment
};

// The public key as configured: base64 of a minisign public-key file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);

// A signature as carried in the manifest: base64 of a minisign signature file.
std::expected<Signature, std::string> parse_signature(std::string_view base64_file);

// Checks the key id, the signature over the data (or its prehash) and the global signature over the
// trusted comment. The error says which check failed.
std::expected<void, std::string> verify_signature(const PublicKey& key, const Signature& signature,
                                                  std::span<const std::uint8_t> data);

// The same over data that arrives in pieces: `feed` each piece, then `finish`. A prehashed signature
// needs only the running digest; a legacy one signs the whole file, so its pieces are kept.
class SignatureCheck {
 public:
  SignatureCheck(const PublicKey& key, const Signature& signature);
  void feed(std::span<const std::uint8_t> piece);
  std::expected<void, std::string> finish();

 private:
  const PublicKey& key_;
  const Signature& signature_;
  alignas(64) std::array<std::uint8_t, 384> digest_state_{};  // crypto_generichash_state, opaque here
  std::vector<std::uint8_t> whole_;
};

// Checks the key id and the global signature over the trusted comment alone, which the signer vouches
// for: it needs no file, so an offer is judged before anything is downloaded.
std::expected<void, std::string> verify_trusted_comment(const PublicKey& key, const Signature& signature);

// What a release's trusted comment vouches for: "version:1.3.0 target:linux arch:x86_64" (other
// words, such as minisign's own "timestamp:", may stand beside them).
struct SignedRelease {
  std::string version;
  std::string target;
  std::string arch;
};
std::expected<SignedRelease, std::string> parse_signed_release(std::string_view trusted_comment);

}  // namespace app::update
