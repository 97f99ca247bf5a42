#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataplane/reverse/dtls_packets.hpp"

namespace quorvantis::dataplane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Payload(std::size_t n, std::uint8_t fill) { return Bytes(n, fill); }
Bytes Length(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xff)};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
Bytes Joined(const Bytes& payload) { return Cat({Length(payload.size()), payload}); }
std::vector<Bytes> Chunks(const Bytes& bytes, std::size_t size) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    out.emplace_back(bytes.begin() + static_cast<long>(at),
                     bytes.begin() + static_cast<long>(std::min(bytes.size(), at + size)));
  }
  return out;
}

// Payloads whose first bytes, read as a length, are far above their size.
const Bytes A = Payload(3, 0x41), B = Payload(5, 0x42), C = Payload(7, 0x43);
const Bytes Big = Payload(3000, 0x44);

TEST(RecordPacketReader, RecordSequencesTable) {
  struct Case {
    std::string name;
    std::vector<Bytes> records;
    std::vector<Bytes> packets;
    std::uint64_t dropped;
  };
  const auto big = Chunks(Joined(Big), 1200);
  const Bytes stream = Cat({Joined(A), Joined(B), Joined(C)});
  const std::vector<Case> cases = {
      {"length and payload as two records", {Length(3), A, Length(5), B}, {A, B}, 0},
      {"length and payload in one record", {Joined(A), Joined(B)}, {A, B}, 0},
      {"two packets in one record", {Cat({Joined(A), Joined(B)}), Joined(C)}, {A, B, C}, 0},
      {"a packet over three records", {big[0], big[1], big[2], Joined(A)}, {Big, A}, 0},
      {"a length over two records",
       {Bytes(stream.begin(), stream.begin() + 6), Bytes(stream.begin() + 6, stream.end())},
       {A, B, C},
       0},
      {"the rest of a packet and the next in one record",
       {Bytes(stream.begin(), stream.begin() + 3), Bytes(stream.begin() + 3, stream.end())},
       {A, B, C},
       0},
      {"a lost length record", {Length(3), A, B, Length(7), C}, {A, C}, 1},
      {"a lost payload record", {Length(3), A, Length(5), Length(7), C}, {A, C}, 1},
      {"a lost payload, the next packet joined", {Length(9), Joined(A), Joined(C)}, {A, C}, 1},
      {"a record that is neither, after a length",
       {Length(3), Cat({Length(0), Payload(5, 0x45)}), Joined(C)},
       {C},
       2},
      {"a lost middle of a split packet", {big[0], big[2], Joined(A), Joined(B)}, {A, B}, 1},
      {"a lone length of 0", {Length(0), Joined(A)}, {A}, 1},
  };
  for (const auto& c : cases) {
    RecordPacketReader reader;
    std::vector<Bytes> got;
    Bytes payload;
    for (const auto& record : c.records) {
      reader.feed(record);
      while (reader.next(payload)) got.push_back(payload);
    }
    EXPECT_EQ(got, c.packets) << c.name;
    EXPECT_EQ(reader.dropped(), c.dropped) << c.name;
    EXPECT_FALSE(reader.partial()) << c.name;
  }
}

// Whatever was lost before, a loss-free run of records reads intact: the
// reader is back on packet borders after at most one record.
TEST(RecordPacketReader, LossFreeRecordsAfterLossesReadIntact) {
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < 200; ++i) {
    sent.push_back(Payload(1 + (i * 37) % 1500, static_cast<std::uint8_t>(0x30 + i % 64)));
  }
  for (bool split : {false, true}) {
    std::vector<Bytes> records;
    for (const auto& p : sent) {
      if (split) {
        records.push_back(Length(p.size()));
        records.push_back(p);
      } else {
        records.push_back(Joined(p));
      }
    }
    RecordPacketReader reader;
    Bytes payload;
    std::size_t index = 0;
    // Lossy phase: every third record of the first half lost.
    for (; index < records.size() / 2; ++index) {
      if (index % 3 == 1) continue;
      reader.feed(records[index]);
      while (reader.next(payload)) {
      }
    }
    std::vector<Bytes> clean;
    for (; index < records.size(); ++index) {
      reader.feed(records[index]);
      while (reader.next(payload)) clean.push_back(payload);
    }
    const std::vector<Bytes> expected(sent.begin() + static_cast<long>(sent.size() / 2),
                                      sent.end());
    EXPECT_EQ(clean, expected) << "split=" << split;
    // Joined, a lost record is a lost packet and leaves nothing partial.
    if (split) {
      EXPECT_GT(reader.dropped(), 0u);
    } else {
      EXPECT_EQ(reader.dropped(), 0u);
    }
  }
}

}  // namespace
}  // namespace quorvantis::dataplane
