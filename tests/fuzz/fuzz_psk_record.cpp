// Encrypted records from the relay. The first byte picks the input's kind:
//   even: the rest is read as records, as a hostile relay could send them;
//   odd:  the rest names plaintexts, which are sealed, then damaged at the
//         places the input names, and read back.
// Reads must respect the caller's buffer and fail only as documented; of
// sealed records exactly those before the first damaged byte open, each to
// its own plaintext, and nothing after it ever opens.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "security/psk.hpp"
#include "unit/common/memory_stream.hpp"

using namespace quorvantis;

namespace {

const security::Key& fuzz_key() {
  static const security::Key key = security::DeriveKey("fuzz-psk", "fuzz-tunnel");
  return key;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // 0 once the input is used up.
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::size_t u16() {
    const std::size_t high = byte();
    return (high << 8) | byte();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_{0};
};

bool documented(const support::Error& error) {
  using support::Errc;
  return error.has(Errc::end_of_stream) || error.has(Errc::unexpected_end_of_stream) ||
         error.has(Errc::invalid_protocol) ||
         error.has(std::make_error_code(std::errc::no_buffer_space));
}

void hostile(std::string_view rest) {
  boost::asio::io_context io;
  auto raw = std::make_shared<testing::MemoryStream>(io.get_executor());
  raw->feed(rest, 61);
  security::ClientAEAD reader(raw, fuzz_key());
  std::vector<std::uint8_t> buffer(1 + rest.size() % 300);
  for (;;) {
    auto got = testing::RunSync(io, reader.read_some(boost::asio::buffer(buffer)));
    if (!got) {
      if (!documented(got.error())) std::abort();
      return;
    }
    if (*got > buffer.size()) std::abort();
  }
}

void sealed_then_damaged(Input in) {
  boost::asio::io_context io;
  const std::size_t count = 1 + in.byte() % 6;
  const std::size_t buffer_size = (in.byte() & 1) != 0 ? 1 + in.byte() : security::kMaxSealedRecord;
  std::vector<std::string> plain;
  auto sink = std::make_shared<testing::MemoryStream>(io.get_executor());
  security::ClientAEAD writer(sink, fuzz_key());
  for (std::size_t i = 0; i < count; ++i) {
    // Mostly short records, now and then one of any length up to the largest.
    const std::uint8_t size_byte = in.byte();
    const std::size_t length = (size_byte & 0x80) != 0 ? in.u16() : size_byte;
    const std::uint8_t fill = in.byte();
    // A byte-by-byte loop would be instrumented by the fuzzer and slow it down.
    std::string text(length, static_cast<char>(fill));
    const boost::asio::const_buffer piece = boost::asio::buffer(text);
    auto wrote = testing::RunSync(io, writer.write(std::span(&piece, 1)));
    if (!wrote || *wrote != length) std::abort();
    plain.push_back(std::move(text));
  }
  // The records' borders, read from their headers (a 4-byte big-endian
  // length of the sealed data, then the nonce): the writer may send several
  // records, or a header and its data, in one write.
  std::string stream;
  for (const std::string& write : sink->writes) stream += write;
  std::vector<std::size_t> record_end;
  for (std::size_t at = 0; at < stream.size();) {
    if (stream.size() - at < security::kRecordHeaderSize) std::abort();
    std::size_t sealed = 0;
    for (std::size_t b = 0; b < 4; ++b)
      sealed = sealed << 8 | static_cast<std::uint8_t>(stream[at + b]);
    at += security::kRecordHeaderSize + sealed;
    if (at > stream.size()) std::abort();
    record_end.push_back(at);
  }
  if (record_end.size() != count) std::abort();

  // Damage: flipped bytes (two flips of one byte may cancel out), and maybe
  // an early end.
  std::vector<std::pair<std::size_t, char>> flipped;  // place, byte as sealed
  const std::size_t flips = in.byte() % 4;
  for (std::size_t f = 0; f < flips; ++f) {
    const std::size_t at = in.u16() % stream.size();
    if (std::none_of(flipped.begin(), flipped.end(),
                     [at](const auto& entry) { return entry.first == at; })) {
      flipped.emplace_back(at, stream[at]);
    }
    stream[at] = static_cast<char>(stream[at] ^ in.byte());
  }
  if ((in.byte() & 1) != 0) stream.resize(in.u16() % (stream.size() + 1));
  std::size_t first_damage = stream.size();
  for (const auto& [at, before] : flipped) {
    if (at < first_damage && stream[at] != before) first_damage = at;
  }

  auto source = std::make_shared<testing::MemoryStream>(io.get_executor());
  // Pieces of a few bytes for short streams; at most a few hundred pieces for
  // long ones, which would otherwise take most of the run.
  source->feed(stream, std::max<std::size_t>(1 + in.byte() * 300, stream.size() / 256));
  security::ClientAEAD reader(source, fuzz_key());
  std::vector<std::uint8_t> buffer(buffer_size);
  for (std::size_t i = 0;; ++i) {
    auto got = testing::RunSync(io, reader.read_some(boost::asio::buffer(buffer)));
    const bool intact = i < count && record_end[i] <= first_damage;
    if (!intact) {
      if (got || !documented(got.error())) std::abort();
      return;
    }
    if (plain[i].size() > buffer.size()) {
      if (got || !got.error().has(std::make_error_code(std::errc::no_buffer_space))) std::abort();
      return;
    }
    if (!got || *got != plain[i].size() ||
        std::string_view(reinterpret_cast<const char*>(buffer.data()), *got) != plain[i]) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    hostile(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    sealed_then_damaged(Input(data + 1, size - 1));
  }
  return 0;
}
