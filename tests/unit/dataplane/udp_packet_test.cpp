/*
 * Checks the framing that carries datagrams over a byte stream: a length of two bytes, high byte
 * first, then the payload. The write tests run writeUDPPacket into a stream that records each
 * write, so both the bytes and the places where they are cut can be compared. The read tests feed
 * readUDPPacket scripted chunks and look at the packets or at the error that ends them. RunSync
 * drives each coroutine on an io_context made for that case, so no stream state passes from one
 * case to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataplane/mux_stream_io.hpp"
#include "dataplane/udp_packet.hpp"
#include "security/psk.hpp"
#include "unit/common/memory_stream.hpp"

namespace quorvantis::dataplane {
namespace {

namespace asio = boost::asio;
using testing::MemoryStream;
using testing::RunSync;

// Neighbouring bytes differ and the pattern repeats only after 256 bytes (Bytes(3) is 1, 8, 15),
// so lost, doubled or shifted bytes show up in a comparison.
std::vector<std::uint8_t> Bytes(std::size_t n) {
  std::vector<std::uint8_t> data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return data;
}

std::string Str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(UDPPacket, WriteLayoutTable) {
  struct Case {
    std::size_t size;
    std::string header;  // the first write
    bool ok;
  };
  // The explicit length 2 keeps the zero byte, at which a plain C string would end. 300 is 1 * 256
  // + 44, hence 01 2c; 65535 is the largest size two bytes can hold.
  const std::vector<Case> cases = {
      {1, std::string("\x00\x01", 2), true},
      {300, std::string("\x01\x2c", 2), true},
      {65535, std::string("\xff\xff", 2), true},
      {65536, "", false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    MemoryStream out(io.get_executor());
    const auto payload = Bytes(c.size);
    auto wrote = RunSync(io, writeUDPPacket(out, payload));
    ASSERT_EQ(wrote.has_value(), c.ok) << c.size;
    if (!c.ok) {
      // The size has to be refused before anything is written: a length already on the stream
      // could not be taken back.
      EXPECT_EQ(wrote.error().message(), "value exceeds uint16 range: 65536");
      EXPECT_TRUE(out.writes.empty());
      continue;
    }
    // Length and payload are two units (two records where records matter).
    ASSERT_EQ(out.writes.size(), 2u) << c.size;
    EXPECT_EQ(out.writes[0], c.header) << c.size;
    EXPECT_EQ(out.writes[1], Str(payload)) << c.size;
  }
}

// A multiplexed stream that records each write: one write is what the
// multiplexer sends as one frame (or, above the frame size, as few as fit).
class RecordingMuxStream final : public streammux::Stream {
 public:
  uint32_t id() const override { return 3; }
  asio::awaitable<support::Result<std::size_t>> read_some(asio::mutable_buffer) override {
    co_return support::fail(support::from_code(support::Errc::end_of_stream));
  }
  asio::awaitable<support::Result<std::size_t>> read_buffers(
      std::span<asio::const_buffer>) override {
    co_return support::fail(support::from_code(support::Errc::end_of_stream));
  }
  void consume(std::size_t) override {}
  asio::awaitable<support::Result<std::size_t>> write(asio::const_buffer data) override {
    // Copies the bytes, as the buffer belongs to the caller, and reports all of them as taken, so
    // no entry here comes from the retry of a short write.
    writes.emplace_back(static_cast<const char*>(data.data()), data.size());
    co_return data.size();
  }
  asio::awaitable<support::Status> close_write() override { co_return support::Status{}; }
  asio::awaitable<support::Status> close() override { co_return support::Status{}; }

  std::vector<std::string> writes;
};

// Packets leave a multiplexed stream in one write each, plain or encrypted,
// and the stream carries byte for byte what a write per length, payload and
// record header gave before: the borders of records and the nonces stay.
TEST(UDPPacket, OneStreamWritePerPacketSameBytes) {
  const security::Key key = security::DeriveKey("psk", "t1");
  const security::ClientAEAD::NoncePrefix prefix{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const std::vector<std::vector<std::uint8_t>> packets = {Bytes(1), Bytes(100), Bytes(1400),
                                                          Bytes(65535)};
  // Both sides start afresh in each round with the same key and prefix; without that the encrypted
  // bytes could not be compared.
  for (bool encrypt : {false, true}) {
    asio::io_context io;
    RecordingMuxStream mux;
    auto stream = std::make_shared<MuxStreamIO>(io.get_executor(), mux);
    std::shared_ptr<streammux::ByteStream> io_stream = stream;
    if (encrypt) io_stream = std::make_shared<security::ClientAEAD>(stream, key, prefix);
    // The reference: every piece a write of its own, as the old path wrote them.
    auto reference = std::make_shared<MemoryStream>(io.get_executor());
    // One sealer serves all the packets of a round, as io_stream does, so that both go through the
    // same sequence of records.
    security::ClientAEAD sealer(reference, key, prefix);
    for (const auto& p : packets) {
      ASSERT_TRUE(RunSync(io, writeUDPPacket(*io_stream, p)));
      // The braces make a string of these two characters; parentheses would mean a count and a
      // fill character. For 1400 (0x0578) they are 05 and 78.
      const std::string header{static_cast<char>(p.size() >> 8), static_cast<char>(p.size())};
      for (const std::string& piece : {header, Str(p)}) {
        if (!encrypt) {
          reference->writes.push_back(piece);
          continue;
        }
        const asio::const_buffer b = asio::buffer(piece);
        ASSERT_TRUE(RunSync(io, sealer.write(std::span(&b, 1))));
      }
    }
    ASSERT_EQ(mux.writes.size(), packets.size()) << "one write per packet, encrypt=" << encrypt;
    // Only the joined bytes can match: in the plain round the reference holds eight pieces, the
    // multiplexed stream four writes.
    std::string all;
    for (const auto& w : mux.writes) all += w;
    EXPECT_EQ(all, reference->written()) << "encrypt=" << encrypt;
  }
}

TEST(UDPPacket, FailedLengthWriteLeavesPayloadUnwritten) {
  asio::io_context io;
  MemoryStream out(io.get_executor());
  out.fail_write_at = 0;
  auto wrote = RunSync(io, writeUDPPacket(out, Bytes(5)));
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().has(support::Errc::closed_pipe));
  EXPECT_TRUE(out.writes.empty());
}

// The same wire bytes, cut into reads at different places, give the same packets.
TEST(UDPPacket, ReadsWholePacketsWhateverTheSplit) {
  std::string wire;
  std::vector<std::vector<std::uint8_t>> sent = {Bytes(1), Bytes(65535), Bytes(3), Bytes(1200)};
  for (const auto& p : sent) {
    wire.push_back(static_cast<char>(p.size() >> 8));
    wire.push_back(static_cast<char>(p.size() & 0xff));
    wire += Str(p);
  }
  // Step 1 parts the two length bytes, step 2 parts the first length from its payload, and 200000
  // exceeds the 66747 bytes of wire, so all four packets arrive in one chunk.
  for (std::size_t step : {1u, 2u, 3u, 7u, 1000u, 32768u, 200000u}) {
    asio::io_context io;
    MemoryStream in(io.get_executor());
    for (std::size_t at = 0; at < wire.size(); at += step)
      in.chunks.push_back(wire.substr(at, step));
    // Shared by all reads on purpose: after 65535 bytes it must shrink to 3, with nothing left
    // over from the packet before.
    std::vector<std::uint8_t> payload;
    for (const auto& expected : sent) {
      auto got = RunSync(io, readUDPPacket(in, payload));
      ASSERT_TRUE(got) << step << ": " << got.error().message();
      ASSERT_EQ(payload, expected) << step;
    }
    // The wire ends on a packet border here, which counts as a plain end and not as an unexpected
    // one.
    auto end = RunSync(io, readUDPPacket(in, payload));
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().has(support::Errc::end_of_stream)) << step;
  }
}

TEST(UDPPacket, BrokenStreamsTable) {
  struct Case {
    std::vector<std::string> chunks;
    support::Errc code;
  };
  // Only an end before the first length byte is clean. In the length 0 case a byte still follows,
  // so the error comes from the length itself and not from missing data.
  const std::vector<Case> cases = {
      {{}, support::Errc::end_of_stream},                                   // clean end
      {{std::string("\x00", 1)}, support::Errc::unexpected_end_of_stream},  // half a length
      {{std::string("\x00\x00", 2), "x"}, support::Errc::unexpected_end_of_stream},    // length 0
      {{std::string("\x00\x05", 2), "abc"}, support::Errc::unexpected_end_of_stream},  // short
  };
  for (const auto& c : cases) {
    asio::io_context io;
    MemoryStream in(io.get_executor());
    in.chunks.assign(c.chunks.begin(), c.chunks.end());
    std::vector<std::uint8_t> payload;
    auto got = RunSync(io, readUDPPacket(in, payload));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().has(c.code)) << got.error().message();
    if (c.code == support::Errc::unexpected_end_of_stream) {
      EXPECT_EQ(got.error().message(), "unexpected EOF");
    }
  }
}

TEST(UDPPacket, OtherReadErrorsPassUnchanged) {
  asio::io_context io;
  MemoryStream in(io.get_executor());
  // Two of four promised bytes arrive, as in a short packet, but the stream then fails with
  // closed_pipe, which must not be turned into an unexpected end.
  in.chunks.push_back(std::string("\x00\x04", 2) + "ab");
  in.end_error = support::Errc::closed_pipe;
  std::vector<std::uint8_t> payload;
  auto got = RunSync(io, readUDPPacket(in, payload));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().has(support::Errc::closed_pipe));
}

}  // namespace
}  // namespace quorvantis::dataplane
