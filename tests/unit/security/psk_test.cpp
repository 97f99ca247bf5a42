/*
 * Checks the encrypted stream wrapper that seals each write into one record and opens records
 * again on read, with a key derived from the pre-shared key and the tunnel ID. MemoryStream plays
 * the base stream: queued chunks are what the wrapper reads, and its writes are kept one by one
 * for inspection. RunSync drives each coroutine to its result on the test's own io_context. Fixed
 * records from another implementation pin the wire format, so reader and writer cannot drift
 * together unnoticed.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "security/psk.hpp"
#include "unit/common/memory_stream.hpp"

namespace quorvantis::security {
namespace {

namespace asio = boost::asio;
using testing::MemoryStream;
using testing::RunSync;

// The expected digest and the fixed records below were made with this value, so changing it means
// regenerating them.
const std::string kPSK = "secret-psk-0123456789";

// Writes the high four bits of each byte first: 0xd3 gives 13 and 3, hence "d3".
std::string Hex(const std::uint8_t* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// The text is taken by value so that the coroutine frame owns the bytes. The buffer only points at
// them, and they must stay alive while the write is suspended.
asio::awaitable<support::Result<std::size_t>> Write(streammux::ByteStream& s, std::string text) {
  const asio::const_buffer piece = asio::buffer(text);
  co_return co_await s.write(std::span(&piece, 1));
}

// Performs a single read_some of at most size bytes and trims the string to what arrived. An empty
// string is therefore a successful read of 0 bytes, distinct from an error.
asio::awaitable<support::Result<std::string>> Read(streammux::ByteStream& s, std::size_t size) {
  std::string buffer(size, '\0');
  auto got = co_await s.read_some(asio::buffer(buffer));
  if (!got) co_return std::unexpected(std::move(got.error()));
  buffer.resize(*got);
  co_return buffer;
}

TEST(PSK, KeyIsSHA256OfPSKThenTunnelID) {
  const Key key = DeriveKey(kPSK, "t1");
  EXPECT_EQ(Hex(key.data(), key.size()),
            "d35fc65408a588fb4d6aae9b6239cdadb91142a244b7d6bb5cf8b54a552acb89");
  EXPECT_NE(DeriveKey(kPSK, "t2"), key);
}

// Records sealed by an independent XChaCha20-Poly1305 implementation for the
// key of (kPSK, "t1"): "hi" under 24 zero bytes, an empty plaintext under
// counter 1.
const std::string kRecordHi(
    "\x00\x00\x00\x12\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\xa2\xb0\x56\xe0\xab\x04\x2e\x0d\xfa\x31\xee\x78\x60\x81\x30\x28"
    "\x69\x9e",
    46);
// The explicit length is needed because the data contains zero bytes, at which a plain C string
// would end. 44 is the 28-byte header plus a 16-byte tag, with no ciphertext between them.
const std::string kRecordEmpty(
    "\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x01\x0f\xf5\xe5\x34\xe8\x8a\x93\x1b\x36\x9e\xed\x65\xdb\xed\xf9\x39",
    44);

TEST(PSK, OpensKnownRecordsWhateverTheSplit) {
  const std::string wire = kRecordHi + kRecordEmpty + kRecordHi;
  // The wire holds 46 + 44 + 46 = 136 bytes. Steps of 1 and 5 split the header itself, 28 ends the
  // first chunk exactly where the first header ends, and 1000 delivers all the records in one
  // chunk.
  for (std::size_t step : {1u, 5u, 28u, 1000u}) {
    asio::io_context io;
    auto base = std::make_shared<MemoryStream>(io.get_executor());
    for (std::size_t at = 0; at < wire.size(); at += step)
      base->chunks.push_back(wire.substr(at, step));
    auto s = WrapClientStream(base, "t1", true, kPSK);
    auto first = RunSync(io, Read(*s, 2));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, "hi");
    auto empty = RunSync(io, Read(*s, 2));
    ASSERT_TRUE(empty) << "an empty record reads as 0 bytes without an error";
    EXPECT_EQ(*empty, "");
    EXPECT_EQ(RunSync(io, Read(*s, 100)).value(), "hi");
    // The input stops exactly between two records, which is a normal end. Stopping inside a record
    // gives "unexpected EOF" instead, as BadRecordsTable shows.
    auto end = RunSync(io, Read(*s, 2));
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().has(support::Errc::end_of_stream)) << step;
  }
}

// A record is a 4-byte big-endian length, a 16-byte prefix, an 8-byte big-endian counter and the
// sealed data. The length counts the 16-byte tag but not the header, so "ab" announces 2 + 16 =
// 18, or 0x12. Write returns the plaintext size, and an empty write still sends a record and uses
// up a counter value.
TEST(PSK, WriteLayoutAndCounter) {
  asio::io_context io;
  auto out = std::make_shared<MemoryStream>(io.get_executor());
  auto s = NewClientPSK(kPSK).Wrap(out, "t1");
  EXPECT_EQ(RunSync(io, Write(*s, "ab")).value(), 2u);
  EXPECT_EQ(RunSync(io, Write(*s, "")).value(), 0u);
  EXPECT_EQ(RunSync(io, Write(*s, "xyz")).value(), 3u);
  // Each record, header and sealed data, is one write of the base stream.
  ASSERT_EQ(out->writes.size(), 3u);
  const std::string prefix = out->writes[0].substr(4, 16);
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {std::string("\x00\x00\x00\x12", 4), 18},
      {std::string("\x00\x00\x00\x10", 4), 16},
      {std::string("\x00\x00\x00\x13", 4), 19}};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& record = out->writes[i];
    ASSERT_EQ(record.size(), kRecordHeaderSize + expected[i].second) << i;
    EXPECT_EQ(record.substr(0, 4), expected[i].first) << i;
    EXPECT_EQ(record.substr(4, 16), prefix) << "one prefix per stream";
    EXPECT_EQ(record.substr(20, 8), std::string(7, '\0') + static_cast<char>(i)) << i;
  }
  // A second wrapped stream of the same tunnel draws a prefix of its own.
  auto other_out = std::make_shared<MemoryStream>(io.get_executor());
  auto other = NewClientPSK(kPSK).Wrap(other_out, "t1");
  ASSERT_TRUE(RunSync(io, Write(*other, "ab")));
  // Both streams derive the same key and start counting at 0, so only the prefix keeps their
  // nonces apart. Repeating a nonce under one key would break the cipher's guarantees.
  EXPECT_NE(other_out->writes[0].substr(4, 16), prefix);

  // What was written opens again with the same key: records round-trip.
  auto back = std::make_shared<MemoryStream>(io.get_executor());
  for (const auto& w : out->writes) back->chunks.push_back(w);
  auto reader = WrapClientStream(back, "t1", true, kPSK);
  EXPECT_EQ(RunSync(io, Read(*reader, 2)).value(), "ab");
  EXPECT_EQ(RunSync(io, Read(*reader, 2)).value(), "");
  EXPECT_EQ(RunSync(io, Read(*reader, 3)).value(), "xyz");
}

// A batch is one base write holding exactly the records that one write per
// unit gives, counters included: checked against the records of the
// independent implementation above, and against writes one by one.
TEST(PSK, BatchWritesTheSameRecordsInOneWrite) {
  asio::io_context io;
  const ClientAEAD::NoncePrefix zero{};
  auto single = std::make_shared<MemoryStream>(io.get_executor());
  // Passing the prefix in makes the output repeatable, so it can be compared byte for byte with
  // the fixed records. Wrap draws a new prefix each time and could not be used here.
  ClientAEAD one_by_one(single, DeriveKey(kPSK, "t1"), zero);
  EXPECT_EQ(RunSync(io, Write(one_by_one, "hi")).value(), 2u);
  EXPECT_EQ(RunSync(io, Write(one_by_one, "")).value(), 0u);
  ASSERT_EQ(single->writes.size(), 2u);
  EXPECT_EQ(single->writes[0], kRecordHi);
  EXPECT_EQ(single->writes[1], kRecordEmpty);

  auto batched = std::make_shared<MemoryStream>(io.get_executor());
  ClientAEAD batch(batched, DeriveKey(kPSK, "t1"), zero);
  const std::string hi = "hi";
  // A unit of two pieces is one record of their concatenation.
  const asio::const_buffer h = asio::buffer(hi.data(), 1), i = asio::buffer(hi.data() + 1, 1);
  // The spans in units only refer to these arrays, and the buffers only to hi, so all of them must
  // outlive the write_batch call.
  const asio::const_buffer first[] = {h, i};
  // A unit with no bytes still becomes a record of its own, as an empty single write does.
  const asio::const_buffer second[] = {asio::const_buffer()};
  const std::span<const asio::const_buffer> units[] = {first, second};
  EXPECT_EQ(RunSync(io, batch.write_batch(units)).value(), 2u);
  ASSERT_EQ(batched->writes.size(), 1u);
  EXPECT_EQ(batched->writes[0], kRecordHi + kRecordEmpty);
  // Both writers have used two counter values, so single writes may follow a batch without
  // repeating or skipping a nonce.
  EXPECT_EQ(batch.next_nonce(), one_by_one.next_nonce());
}

TEST(PSK, BadRecordsTable) {
  std::string tampered = kRecordHi;
  // Offset 40 lies in the sealed part, which runs from 28 to 45, so the header still parses and
  // only authentication can notice the changed bit.
  tampered[40] ^= 0x01;
  std::string oversize = kRecordHi;
  oversize.replace(0, 4, std::string("\x00\x01\x00\x10", 4));  // 65552 bytes announced
  struct Case {
    std::string name;
    std::string wire;
    std::string tunnel;
    std::size_t read_size;
    std::string message;
    int reads_at_most;  // base reads allowed (the oversize body is never read)
  };
  // A key for the wrong tunnel fails just as tampering does. The short rows cut the record after
  // 10 of the 28 header bytes, and after 12 of the 18 sealed bytes. The oversize length is one
  // above the limit and must be refused from the header alone, within one base read. The 100 in
  // the other rows is just a loose bound.
  const std::vector<Case> cases = {
      {"tampered", tampered, "t1", 2, "chacha20poly1305: message authentication failed", 100},
      {"other tunnel", kRecordHi, "t2", 2, "chacha20poly1305: message authentication failed", 100},
      {"short header", kRecordHi.substr(0, 10), "t1", 2, "unexpected EOF", 100},
      {"short body", kRecordHi.substr(0, 40), "t1", 2, "unexpected EOF", 100},
      {"oversize", oversize, "t1", 2, "encrypted record too large: 65552 bytes (limit 65551)", 1},
      {"short buffer", kRecordHi, "t1", 1, "short buffer", 100},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto base = std::make_shared<MemoryStream>(io.get_executor());
    base->chunks.push_back(c.wire);
    auto s = WrapClientStream(base, c.tunnel, true, kPSK);
    std::string buffer(c.read_size, '\0');
    auto got = RunSync(io, s->read_some(asio::buffer(buffer)));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
    EXPECT_LE(base->reads, c.reads_at_most) << c.name;
    if (c.name == "short buffer") {
      // Although the read reports an error, the part that fits has already been copied out.
      EXPECT_EQ(buffer, "h");
    }
  }
}

// A record is consumed whole even when the buffer is too small: "456789" is lost and the following
// read starts at "next". Callers that need all the data must offer a buffer at least as large as
// the plaintext of the record.
TEST(PSK, ShortBufferDropsTheRestOfTheRecord) {
  asio::io_context io;
  auto base = std::make_shared<MemoryStream>(io.get_executor());
  auto out = std::make_shared<MemoryStream>(io.get_executor());
  auto w = NewClientPSK(kPSK).Wrap(out, "t");
  ASSERT_TRUE(RunSync(io, Write(*w, "0123456789")));
  ASSERT_TRUE(RunSync(io, Write(*w, "next")));
  for (const auto& piece : out->writes) base->chunks.push_back(piece);
  auto r = WrapClientStream(base, "t", true, kPSK);
  std::string four(4, '\0');
  auto got = RunSync(io, r->read_some(asio::buffer(four)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "short buffer");
  EXPECT_EQ(four, "0123");
  EXPECT_EQ(RunSync(io, Read(*r, 10)).value(), "next");
}

// With the switch off no wrapper is created, so the caller gets the same object back and bytes
// travel without header or tag, even though a key was supplied.
TEST(PSK, SwitchOffReturnsTheSameStream) {
  asio::io_context io;
  auto base = std::make_shared<MemoryStream>(io.get_executor());
  auto s = WrapClientStream(base, "t1", false, kPSK);
  EXPECT_EQ(s.get(), base.get());
  ASSERT_TRUE(RunSync(io, Write(*s, "plain")));
  EXPECT_EQ(base->written(), "plain");
}

}  // namespace
}  // namespace quorvantis::security
