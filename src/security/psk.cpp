#include "security/psk.hpp"

#include <sodium.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstring>

#include "support/size.hpp"

namespace quorvantis::security {

namespace asio = boost::asio;
using support::Errc;
using support::Result;
using support::Status;

namespace {

void ensure_sodium() {
  // Thread-safe and idempotent; only fails when no random source exists.
  static const int ready = sodium_init();
  (void)ready;
}

// Fills `buffer`; an end of the stream after some bytes is "unexpected EOF".
asio::awaitable<Status> read_exact(streammux::ByteStream& base, std::uint8_t* data,
                                   std::size_t size) {
  std::size_t filled = 0;
  // Loops because read_some() may deliver fewer bytes than asked for. A size of 0 succeeds without
  // touching the stream.
  while (filled < size) {
    auto got = co_await base.read_some(asio::buffer(data + filled, size - filled));
    if (!got) {
      // An end before the first byte keeps its end_of_stream code, so a caller can tell a stream
      // that stopped between records from one cut inside a record.
      if (filled > 0 && got.error().has(Errc::end_of_stream)) {
        co_return support::fail(support::from_code(Errc::unexpected_end_of_stream));
      }
      co_return std::unexpected(std::move(got.error()));
    }
    filled += *got;
  }
  co_return Status{};
}

}  // namespace

// Hashes the two pieces one after the other, which gives the digest of their concatenation without
// building a joined copy of the secret. Both ends must feed them in this order to arrive at the
// same key.
Key DeriveKey(std::string_view psk, std::string_view tunnelID) {
  ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(psk.data()), psk.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(tunnelID.data()),
                            tunnelID.size());
  Key key{};
  crypto_hash_sha256_final(&state, key.data());
  return key;
}

ClientAEAD::ClientAEAD(std::shared_ptr<streammux::ByteStream> base, const Key& key)
    : base_(std::move(base)), key_(key) {
  ensure_sodium();
  // Drawn once per object. Two wrappers with the same key both count from 0, so this prefix is
  // what keeps their nonces apart.
  randombytes_buf(prefix_.data(), prefix_.size());
}

ClientAEAD::ClientAEAD(std::shared_ptr<streammux::ByteStream> base, const Key& key,
                       const NoncePrefix& prefix)
    : base_(std::move(base)), key_(key), prefix_(prefix) {
  ensure_sodium();
}

std::array<std::uint8_t, kNonceSize> ClientAEAD::next_nonce() const {
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::memcpy(nonce.data(), prefix_.data(), prefix_.size());
  for (int i = 0; i < 8; ++i) {
    nonce[16 + i] = static_cast<std::uint8_t>(record_counter_ >> (56 - 8 * i));
  }
  return nonce;
}

Result<std::size_t> ClientAEAD::seal_record(std::span<const asio::const_buffer> unit) {
  const std::uint8_t* plain = nullptr;
  std::size_t size = 0;
  if (unit.size() == 1) {
    plain = static_cast<const std::uint8_t*>(unit[0].data());
    size = unit[0].size();
  } else {
    plain_.clear();
    for (const auto& b : unit) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      plain_.insert(plain_.end(), p, p + b.size());
    }
    plain = plain_.data();
    size = plain_.size();
  }
  const auto nonce = next_nonce();
  ++record_counter_;
  auto sealed_size = support::ToUint32Size(static_cast<int64_t>(size + kTagSize));
  if (!sealed_size) return std::unexpected(std::move(sealed_size.error()));
  const std::size_t at = out_.size();
  out_.resize(at + kRecordHeaderSize + size + kTagSize);
  std::uint8_t* header = out_.data() + at;
  for (int i = 0; i < 4; ++i) header[i] = static_cast<std::uint8_t>(*sealed_size >> (24 - 8 * i));
  std::memcpy(header + 4, nonce.data(), nonce.size());
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(header + kRecordHeaderSize, &sealed_len, plain, size,
                                             nullptr, 0, nullptr, nonce.data(), key_.data());
  return size;
}

asio::awaitable<Result<std::size_t>> ClientAEAD::write(
    std::span<const asio::const_buffer> buffers) {
  const std::span<const asio::const_buffer> unit[] = {buffers};
  co_return co_await write_batch(unit);
}

asio::awaitable<Result<std::size_t>> ClientAEAD::write_batch(
    std::span<const std::span<const asio::const_buffer>> units) {
  out_.clear();
  std::size_t plain_total = 0;
  for (const auto& unit : units) {
    auto sealed = seal_record(unit);
    // Records sealed before a failure are not written: a batch is all or nothing.
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    plain_total += *sealed;
  }
  const asio::const_buffer all = asio::buffer(out_);
  auto wrote = co_await base_->write(std::span(&all, 1));
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  co_return plain_total;
}

asio::awaitable<Result<std::size_t>> ClientAEAD::read_some(asio::mutable_buffer buffer) {
  std::array<std::uint8_t, kRecordHeaderSize> header{};
  if (auto got = co_await read_exact(*base_, header.data(), header.size()); !got) {
    co_return std::unexpected(std::move(got.error()));
  }
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | header[3];
  // The length comes from the wire and sizes the allocation below, so it is bounded first: 65551
  // is accepted, 65552 is refused.
  if (length > kMaxSealedRecord) {
    co_return support::fail(
        fmt::format("encrypted record too large: {} bytes (limit {})", length, kMaxSealedRecord),
        Errc::invalid_protocol);
  }
  record_.resize(length);
  if (auto got = co_await read_exact(*base_, record_.data(), length); !got) {
    // The header has already arrived, so an end before the first body byte is a cut record as
    // well. read_exact() cannot know that and reports a plain end of stream, which is translated
    // here.
    if (got.error().has(Errc::end_of_stream)) {
      co_return support::fail(support::from_code(Errc::unexpected_end_of_stream));
    }
    co_return std::unexpected(std::move(got.error()));
  }
  // Avoids an unsigned wrap for lengths under 16. Such a record cannot hold a tag, so the test
  // below rejects it before the decryption is called.
  opened_.resize(length >= kTagSize ? length - kTagSize : 0);
  unsigned long long opened_len = 0;
  if (length < kTagSize || crypto_aead_xchacha20poly1305_ietf_decrypt(
                               opened_.data(), &opened_len, nullptr, record_.data(), length,
                               nullptr, 0, header.data() + 4, key_.data()) != 0) {
    co_return support::fail("chacha20poly1305: message authentication failed",
                            Errc::invalid_protocol);
  }
  // The record has been authenticated as a whole by now, so no unverified byte reaches the caller.
  // With room for 10 bytes and a plaintext of 16, 10 are copied and the call then ends with the
  // error.
  const std::size_t n = std::min<std::size_t>(buffer.size(), opened_len);
  if (n > 0) std::memcpy(buffer.data(), opened_.data(), n);
  if (n < opened_len) {
    co_return support::fail("short buffer", std::make_error_code(std::errc::no_buffer_space));
  }
  co_return n;
}

// Derives a key for each call, so one ClientPSK can serve several tunnels, each stream getting a
// wrapper with its own prefix and counter.
std::shared_ptr<ClientAEAD> ClientPSK::Wrap(std::shared_ptr<streammux::ByteStream> stream,
                                            std::string_view tunnelID) const {
  return std::make_shared<ClientAEAD>(std::move(stream), DeriveKey(psk_, tunnelID));
}

ClientPSK NewClientPSK(std::string psk) { return ClientPSK(std::move(psk)); }

std::shared_ptr<streammux::ByteStream> WrapClientStream(
    std::shared_ptr<streammux::ByteStream> stream, std::string_view tunnelID, bool enabled,
    std::string_view psk) {
  if (!enabled) return stream;
  return NewClientPSK(std::string(psk)).Wrap(std::move(stream), tunnelID);
}

}  // namespace quorvantis::security
