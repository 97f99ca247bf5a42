#pragma once

// Packets of the DTLS transport read on record borders. The relay's
// length-prefixed packets form a byte stream, but DTLS delivers whole
// records and may lose one: read as a plain byte stream, one lost record
// would shift every packet border after it. The borders put the reader
// right again:
// - a record of exactly 2 bytes is a length; its payload must be the next
//   record, of exactly that length;
// - otherwise a record holds whole packets (one or several), its last one
//   perhaps continued in the records that follow (a relay that splits
//   large packets);
// - a record that does not fit what the reader expects drops the partial
//   packet (counted) and is read as the start of new packets: after a lone
//   length, any record of another size; in a continued packet, a lone
//   length or a record that is one whole packet, unless it is exactly the
//   rest; a record whose bytes after the rest do not read as packets. A
//   length of 0 drops the rest of its record.
// A relay that loses nothing is read exactly as a byte stream would be.
// RecordPacketReader does no I/O; DTLSPacketReader and DTLSPacketWriter
// carry packets over a byte stream that keeps record borders (the DTLS
// connection).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dataplane/reverse/dtls_conn.hpp"
#include "metrics/registry.hpp"
#include "streammux/byte_stream.hpp"
#include "support/error.hpp"

namespace quorvantis::dataplane {

class RecordPacketReader {
 public:
  // Takes the next record. Only when next() has nothing more; the record's
  // bytes must stay valid until next() returns false again.
  void feed(std::span<const std::uint8_t> record);

  // The next whole packet's payload, into `payload`; false when the records
  // fed so far hold no further one.
  bool next(std::vector<std::uint8_t>& payload);

  // Partial packets dropped, and records or their rests that could not be
  // read as packets (a length of 0).
  std::uint64_t dropped() const { return dropped_; }
  // True while a packet is begun and not finished.
  bool partial() const { return !pending_.empty(); }

 private:
  void start(std::span<const std::uint8_t> record);
  void drop_pending();

  // A begun packet: its length bytes and the payload bytes so far.
  std::vector<std::uint8_t> pending_;
  // The pending packet is a lone length record: the next record must be
  // its whole payload.
  bool exact_{false};
  // A finished pending packet, handed out first.
  bool pending_done_{false};
  // The unread rest of the current record: whole packets, then perhaps the
  // beginning of one (moved to pending_ once the whole packets are read).
  std::span<const std::uint8_t> rest_;
  std::uint64_t dropped_{0};
};

// The relay's packets, read from `records` (one record per read_view) on
// record borders, so that a lost record costs the packet it belonged to and
// no more. Dropped partial packets are counted in `counters` (when given, as
// "bad_record") and logged at debug level at most once a second.
class DTLSPacketReader {
 public:
  explicit DTLSPacketReader(streammux::ByteStream& records,
                            metrics::UDPCounters* counters = nullptr)
      : records_(records), counters_(counters) {}

  // The next whole packet into `payload`; fails with the stream's error.
  boost::asio::awaitable<support::Status> next(std::vector<std::uint8_t>& payload);

  std::uint64_t dropped() const { return reader_.dropped(); }

 private:
  void note_drops();

  streammux::ByteStream& records_;
  metrics::UDPCounters* counters_;
  RecordPacketReader reader_;
  std::uint64_t logged_{0};
  std::uint64_t counted_{0};
  std::chrono::steady_clock::time_point last_log_{};
};

// Each packet, length and payload, as one record: a lost record then loses
// one packet, where two records per packet could lose a length and shift
// every packet border after it for a relay that reads a byte stream. A
// packet too large for one record goes as two, its length and its payload.
// Fails with "value exceeds uint16 range: " and the size (nothing
// written) or the stream's error.
boost::asio::awaitable<support::Status> write_dtls_packet(streammux::ByteStream& records,
                                                          std::span<const std::uint8_t> payload);

}  // namespace quorvantis::dataplane
