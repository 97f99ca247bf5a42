#pragma once

// End-to-end encryption of a stream with a pre-shared key: every write
// becomes one XChaCha20-Poly1305 record, every read opens one record.
//
// Record: 4-byte big-endian length of the sealed data (plaintext + 16-byte
// tag), the 24-byte nonce, then the sealed data. The key is
// SHA-256(PSK ‖ tunnel id), so both ends derive it without an exchange.
//
// Nonces written here are a random 16-byte prefix, fresh for each wrapped
// stream, followed by the record counter (8 bytes, big-endian, from 0). The
// far end derives the same key and may write with a fixed prefix; a random
// prefix keeps the two directions of a stream from ever sealing under the
// same nonce. The reader takes the nonce from the record as it comes.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "streammux/byte_stream.hpp"
#include "support/error.hpp"

namespace quorvantis::security {

inline constexpr std::size_t kRecordHeaderSize = 28;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kKeySize = 32;
// The largest sealed record accepted: a whole UDP packet payload plus the
// tag. Longer announcements are refused before anything is read or
// allocated for them.
inline constexpr std::size_t kMaxSealedRecord = 65535 + kTagSize;

using Key = std::array<std::uint8_t, kKeySize>;

// SHA-256 of the PSK bytes followed by the tunnel id bytes.
Key DeriveKey(std::string_view psk, std::string_view tunnelID);

// A stream whose content is sealed record by record.
//
// One task may write while another reads. Unlike other byte streams, a read
// of an empty record returns 0 bytes without an error; a read whose buffer
// is smaller than the record's plaintext returns what fits and the error
// "short buffer", and the rest of that record is dropped. Errors: the
// underlying stream's; "unexpected EOF" for a stream ending inside a record;
// "chacha20poly1305: message authentication failed" (Errc::invalid_protocol)
// when a record does not open; a record announced above kMaxSealedRecord
// ends the read with Errc::invalid_protocol before its body is read.
class ClientAEAD final : public streammux::ByteStream {
 public:
  using NoncePrefix = std::array<std::uint8_t, 16>;

  // A fresh random nonce prefix.
  ClientAEAD(std::shared_ptr<streammux::ByteStream> base, const Key& key);
  // A given prefix, so tests can compare written bytes exactly.
  ClientAEAD(std::shared_ptr<streammux::ByteStream> base, const Key& key,
             const NoncePrefix& prefix);

  boost::asio::any_io_executor get_executor() override { return base_->get_executor(); }
  boost::asio::awaitable<support::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) override;
  // One record for the concatenation of `buffers`, header and sealed data in
  // one write of the base stream. Returns the plaintext length.
  boost::asio::awaitable<support::Result<std::size_t>> write(
      std::span<const boost::asio::const_buffer> buffers) override;
  // One record per unit, with the counters write() would give them one by
  // one, all in one write of the base stream: the same bytes as a write per
  // unit, in fewer frames. Returns the plaintext length.
  boost::asio::awaitable<support::Result<std::size_t>> write_batch(
      std::span<const std::span<const boost::asio::const_buffer>> units) override;
  // Closes the base stream; nothing is written.
  boost::asio::awaitable<support::Status> close() override { return base_->close(); }

  // The nonce the next record will carry.
  std::array<std::uint8_t, kNonceSize> next_nonce() const;

 private:
  std::shared_ptr<streammux::ByteStream> base_;
  Key key_;
  // Seals one unit as the next record: header and sealed data appended to
  // out_. Fails, with the counter advanced and nothing appended, when the
  // sealed length does not fit the length field.
  support::Result<std::size_t> seal_record(std::span<const boost::asio::const_buffer> unit);

  NoncePrefix prefix_{};
  std::uint64_t record_counter_{0};
  std::vector<std::uint8_t> plain_;   // gathered plaintext of a unit
  std::vector<std::uint8_t> out_;     // the records of a write, header and sealed data
  std::vector<std::uint8_t> record_;  // sealed data of a read
  std::vector<std::uint8_t> opened_;  // plaintext of a read
};

// The pre-shared key as bytes.
class ClientPSK {
 public:
  explicit ClientPSK(std::string psk) : psk_(std::move(psk)) {}
  // A wrapper over `stream`, keyed for `tunnelID`.
  std::shared_ptr<ClientAEAD> Wrap(std::shared_ptr<streammux::ByteStream> stream,
                                   std::string_view tunnelID) const;

 private:
  std::string psk_;
};

ClientPSK NewClientPSK(std::string psk);

// `stream` itself when `enabled` is false, else `stream` wrapped with the
// key of `psk` and `tunnelID`.
std::shared_ptr<streammux::ByteStream> WrapClientStream(
    std::shared_ptr<streammux::ByteStream> stream, std::string_view tunnelID, bool enabled,
    std::string_view psk);

}  // namespace quorvantis::security
