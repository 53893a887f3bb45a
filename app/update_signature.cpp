/*
 * Decodes minisign keys and signatures and checks them with libsodium. Both arrive as base64 of a
 * text file whose data lines are base64 again, so parsing decodes twice and checks exact sizes
 * before cutting out fields. SignatureCheck takes the file through feed and gives its verdict in
 * finish, which ends with the trusted comment; verify_signature is the same path with a single
 * piece. parse_signed_release checks no signature itself, so its result counts only once
 * verify_trusted_comment has passed.
 */
#include "app/update_signature.hpp"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace app::update {

namespace {

// ---- Minisign layout -----------------------------------------------------------------------------

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kAlgorithmPlain = "Ed";
constexpr std::string_view kAlgorithmPrehashed = "ED";
constexpr std::size_t kAlgorithmSize = 2;
constexpr std::size_t kKeyLineSize = kAlgorithmSize + kKeyIdSize + kPublicKeySize;
constexpr std::size_t kSignatureLineSize = kAlgorithmSize + kKeyIdSize + kSignatureSize;
constexpr std::size_t kPrehashSize = crypto_generichash_BYTES_MAX;  // BLAKE2b-512
static_assert(kPrehashSize == 64);
static_assert(kPublicKeySize == crypto_sign_PUBLICKEYBYTES && kSignatureSize == crypto_sign_BYTES);

// sodium_init returns 1 when the library is already set up, so only a negative result is an error.
// Threads that arrive together wait in call_once until the first has finished.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) spdlog::error("libsodium failed to initialise");
  });
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Room for the largest result: 56 characters give 56 / 4 * 3 + 3 = 45 bytes for at most 42
  // decoded ones, and the resize below cuts to the real length.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Because end is passed, libsodium stops at a foreign character and still reports success; the
  // comparison with the end of the text is what rejects trailing garbage. Spaces, tabs and line
  // ends are skipped.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a minisign file, without their line ends.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final newline adds no empty line: "a\r\nb\n" gives "a" and "b". The views point into text,
  // which must outlive them.
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> decode_file(std::string_view base64_file) {
  auto bytes = decode_base64(base64_file);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The caller must have checked that offset + N bytes exist; copy_n does not.
template <std::size_t N>
std::array<std::uint8_t, N> take(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
  ensure_sodium();
  auto file = decode_file(base64_file);
  if (!file) return std::unexpected("not base64");
  auto lines = split_lines(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected("not a minisign public key");
  auto key = decode_base64(lines[1]);
  // The size is tested before the algorithm, since the view reads the first two bytes. A minisign
  // key is marked "Ed" even when its signatures are prehashed.
  if (!key || key->size() != kKeyLineSize ||
      std::string_view(reinterpret_cast<const char*>(key->data()), kAlgorithmSize) != kAlgorithmPlain) {
    return std::unexpected("not a minisign public key");
  }
  return PublicKey{take<kKeyIdSize>(*key, kAlgorithmSize),
                   take<kPublicKeySize>(*key, kAlgorithmSize + kKeyIdSize)};
}

std::expected<Signature, std::string> parse_signature(std::string_view base64_file) {
  ensure_sodium();
  auto file = decode_file(base64_file);
  if (!file) return std::unexpected("the signature is not base64");
  auto lines = split_lines(*file);
  // The order is fixed: comment, signature, trusted comment, global signature. Further lines are
  // ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected("not a minisign signature");
  }
  auto line = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!line || line->size() != kSignatureLineSize || !global || global->size() != kSignatureSize) {
    return std::unexpected("not a minisign signature");
  }
  std::string_view algorithm(reinterpret_cast<const char*>(line->data()), kAlgorithmSize);
  if (algorithm != kAlgorithmPlain && algorithm != kAlgorithmPrehashed) {
    return std::unexpected("unknown signature algorithm");
  }
  Signature signature;
  signature.prehashed = algorithm == kAlgorithmPrehashed;
  signature.key_id = take<kKeyIdSize>(*line, kAlgorithmSize);
  signature.signature = take<kSignatureSize>(*line, kAlgorithmSize + kKeyIdSize);
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  signature.global_signature = take<kSignatureSize>(*global, 0);
  return signature;
}

std::expected<void, std::string> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  ensure_sodium();
  if (signature.key_id != key.key_id) return std::unexpected("signed by another key");
  // The signed message is the 64 signature bytes followed by the comment, so a comment of 40 bytes
  // makes 104. This ties the comment to one signature: it cannot be moved to another.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the trusted comment does not match its signature");
  }
  return {};
}

// The header reserves 384 opaque bytes and so needs no libsodium include; a larger state would
// overrun them.
static_assert(sizeof(crypto_generichash_state) <= 384);

// The key and the signature are kept as references and must outlive the check. The digest state is
// set up only for a prehashed signature, without a key and for a 64-byte result.
SignatureCheck::SignatureCheck(const PublicKey& key, const Signature& signature)
    : key_(key), signature_(signature) {
  ensure_sodium();
  if (signature_.prehashed) {
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(digest_state_.data()), nullptr, 0,
                            kPrehashSize);
  }
}

void SignatureCheck::feed(std::span<const std::uint8_t> piece) {
  if (signature_.prehashed) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(digest_state_.data()), piece.data(),
                              piece.size());
  } else {
    whole_.insert(whole_.end(), piece.begin(), piece.end());
  }
}

// To be called once, after the last piece, because crypto_generichash_final uses up the state. The
// file is checked before the comment, so when both are bad the error names the file.
std::expected<void, std::string> SignatureCheck::finish() {
  if (signature_.key_id != key_.key_id) return std::unexpected("signed by another key");
  std::array<std::uint8_t, kPrehashSize> digest{};
  std::span<const std::uint8_t> message = whole_;
  if (signature_.prehashed) {
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(digest_state_.data()), digest.data(),
                             digest.size());
    message = digest;
  }
  if (crypto_sign_verify_detached(signature_.signature.data(), message.data(), message.size(),
                                  key_.key.data()) != 0) {
    return std::unexpected("the file does not match its signature");
  }
  return verify_trusted_comment(key_, signature_);
}

std::expected<void, std::string> verify_signature(const PublicKey& key, const Signature& signature,
                                                  std::span<const std::uint8_t> data) {
  SignatureCheck check(key, signature);
  check.feed(data);
  return check.finish();
}

std::expected<SignedRelease, std::string> parse_signed_release(std::string_view trusted_comment) {
  SignedRelease release;
  std::string_view rest = trusted_comment;
  // In "timestamp:1 version:1.3.0 target:linux arch:x86_64" the first word matches no key and is
  // passed over; the others fill version with 1.3.0, target with linux and arch with x86_64.
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t");
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    for (auto [key, field] : {std::pair{std::string_view("version:"), &release.version},
                              std::pair{std::string_view("target:"), &release.target},
                              std::pair{std::string_view("arch:"), &release.arch}}) {
      if (!word.starts_with(key)) continue;
      // A field that is already filled is an error, so neither the first nor the last value
      // silently wins.
      if (!field->empty()) return std::unexpected("the trusted comment names " + std::string(key) + " twice");
      *field = word.substr(key.size());
    }
  }
  if (release.version.empty() || release.target.empty() || release.arch.empty()) {
    return std::unexpected("the trusted comment does not vouch for a version, target and arch");
  }
  return release;
}

}  // namespace app::update
