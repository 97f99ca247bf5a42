/*
 * Checks the JSON messages that carry UDP datagrams to and from the relay, and the small pieces
 * around them: flow id texts, the registry that finds a sender's endpoint by flow id, and the
 * splitting of relay URLs. Encoding is compared byte for byte with fixed texts; decoding is
 * checked against a table and then against the full JSON parser, with a corpus directory added to
 * the inputs. Helpers turn functions that fill an output argument into ones returning an optional.
 * The registry takes the time from its caller, so hours of traffic pass in a loop.
 */
#include "dataplane/reverse/quic_message.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dataplane/relay_address.hpp"
#include "dataplane/reverse/flow_registry.hpp"

namespace quorvantis::dataplane {
namespace {

namespace ip = boost::asio::ip;

// A view only: the text has to stay alive for as long as the span is used.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Uses a fresh encoder for one message and copies the result into a string before that encoder is
// destroyed. The test of the reused encoder takes this as its reference.
std::string encode_once(const QUICMessageHeader& header, std::string_view flow_id,
                        std::string_view data) {
  QUICMessageEncoder encoder(header);
  return std::string(encoder.encode(flow_id, bytes(data)));
}

// Starts from an empty datagram on each call, so nothing carries over between cases. On failure
// the partly filled output is dropped and the caller sees nullopt.
std::optional<RelayDatagram> decode(std::string_view payload) {
  RelayDatagram out;
  if (!decode_relay_message_into(payload, out)) return std::nullopt;
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  if (!Base64DecodeInto(text, out)) return std::nullopt;
  return out;
}

TEST(EncodeQUICMessage, MemberOrderBase64AndEscaping) {
  struct Case {
    QUICMessageHeader header;
    std::string flow_id;
    std::string data;
    std::string want;
  };
  // The header's members are auth, destination and tunnel id, in that order; the output lists its
  // members alphabetically. "hi" is the bytes 68 69, whose 16 bits give the characters a, G, k and
  // one "=" of padding. The binary case passes its length of 4 explicitly, because the text begins
  // with a zero byte that would otherwise end it.
  std::vector<Case> cases = {
      {{"", "10.0.0.5:53", "t1"},
       "127.0.0.1:50000",
       "hi",
       R"({"auth":"","data":"aGk=","dst":"10.0.0.5:53","flow_id":"127.0.0.1:50000","protocol":"udp","tunnel_id":"t1"})"},
      // An empty datagram travels with empty data.
      {{"tok", "h:1", "t"},
       "[::1]:9",
       "",
       R"({"auth":"tok","data":"","dst":"h:1","flow_id":"[::1]:9","protocol":"udp","tunnel_id":"t"})"},
      // Padding of one and two characters, binary bytes.
      {{"a", "b", "c"},
       "f",
       std::string("\x00\xff\x10\x20", 4),
       R"({"auth":"a","data":"AP8QIA==","dst":"b","flow_id":"f","protocol":"udp","tunnel_id":"c"})"},
      // Quotes, backslashes and control characters are escaped.
      {{"q\"b\\", "d\n", "t\x01"},
       "f",
       "abc",
       R"({"auth":"q\"b\\","data":"YWJj","dst":"d\n","flow_id":"f","protocol":"udp","tunnel_id":"t\u0001"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_once(c.header, c.flow_id, c.data), c.want);
  }
}

TEST(DecodeRelayMessage, Table) {
  struct Case {
    std::string payload;
    // When false, the message must be dropped and the two fields below are not compared.
    bool delivered;
    std::string flow_id;
    std::string data;
  };
  // The protocol must be exactly "udp" in lower case, and flow_id, protocol and data must be
  // strings. A missing tunnel_id is accepted, but one of the wrong type is not. Empty data is
  // refused on this side, although the encoder does write it for an empty datagram.
  std::vector<Case> cases = {
      {R"({"tunnel_id":"t","flow_id":"127.0.0.1:5","protocol":"udp","data":"aGk="})", true,
       "127.0.0.1:5", "hi"},
      // Other members are ignored, members in any order, tunnel id optional.
      {R"({"data":"aGk=","extra":[1,2],"protocol":"udp","flow_id":"f"})", true, "f", "hi"},
      {R"({"tunnel_id":"t","flow_id":"f","protocol":"UDP","data":"aGk="})", false, "", ""},
      {R"({"tunnel_id":"t","flow_id":"f","protocol":"tcp","data":"aGk="})", false, "", ""},
      {R"({"tunnel_id":"t","flow_id":"f","data":"aGk="})", false, "", ""},
      {R"({"tunnel_id":"t","flow_id":"f","protocol":"udp","data":""})", false, "", ""},
      {R"({"tunnel_id":"t","flow_id":"f","protocol":"udp"})", false, "", ""},
      {R"({"flow_id":"f","protocol":"udp","data":null})", false, "", ""},
      // Bad base64: missing padding, stray characters.
      {R"({"flow_id":"f","protocol":"udp","data":"aGk"})", false, "", ""},
      {R"({"flow_id":"f","protocol":"udp","data":"aG k="})", false, "", ""},
      {R"({"flow_id":"f","protocol":"udp","data":"a*k="})", false, "", ""},
      // Members of the wrong type, and payloads that are not objects.
      {R"({"flow_id":7,"protocol":"udp","data":"aGk="})", false, "", ""},
      {R"({"tunnel_id":true,"flow_id":"f","protocol":"udp","data":"aGk="})", false, "", ""},
      {R"(["udp"])", false, "", ""},
      {R"("udp")", false, "", ""},
      {R"({"flow_id":"f","protocol":"udp","data":"aGk="} x)", false, "", ""},
      {"", false, "", ""},
      {"hello", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = decode(c.payload);
    ASSERT_EQ(got.has_value(), c.delivered) << c.payload;
    if (got) {
      EXPECT_EQ(got->flow_id, c.flow_id) << c.payload;
      EXPECT_EQ(got->data, c.data) << c.payload;
    }
  }
}

// The encoder's base64 read back by the decoder.
TEST(Base64, RoundTripOfEveryLengthUpToSix) {
  std::string data = "\x01\xfe\x7f\x80\x00\x41";
  for (std::size_t n = 0; n <= data.size(); ++n) {
    // The message is taken apart by the JSON library and not by the relay decoder, because the
    // decoder refuses the empty data that n = 0 gives.
    const auto message =
        boost::json::parse(encode_once({"", "d", "t"}, "f", std::string_view(data).substr(0, n)));
    const std::string text(message.at("data").as_string());
    // Padding fills the last group to four characters: one byte ends in "==", two bytes in "=",
    // three bytes need none.
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, data.substr(0, n));
  }
}

TEST(FlowIDText, IPv4IPv6AndZones) {
  struct Case {
    ip::udp::endpoint endpoint;
    std::string want;
  };
  // The zone's text may be an interface name and depends on the machine, so this address is kept
  // out of the table and only its fixed parts are checked.
  auto v6 = ip::make_address_v6("fe80::1");
  v6.scope_id(1);  // the loopback interface on Linux
  // IPv6 addresses get brackets, so that the port's colon cannot be mistaken for part of the
  // address. A mapped IPv4 address is written as plain IPv4, giving the same text as for a sender
  // seen on an IPv4 socket.
  std::vector<Case> cases = {
      {{ip::make_address("127.0.0.1"), 50000}, "127.0.0.1:50000"},
      {{ip::make_address("::1"), 50000}, "[::1]:50000"},
      {{ip::make_address("2001:db8::5"), 1}, "[2001:db8::5]:1"},
      // A dual-stack socket sees IPv4 senders as mapped addresses.
      {{ip::make_address("::ffff:192.0.2.1"), 53}, "192.0.2.1:53"},
  };
  for (const auto& c : cases) EXPECT_EQ(flow_id_text(c.endpoint), c.want);
  // The zone follows a percent sign inside the brackets.
  auto zoned = flow_id_text({v6, 7});
  EXPECT_TRUE(zoned.starts_with("[fe80::1%")) << zoned;
  EXPECT_TRUE(zoned.ends_with("]:7")) << zoned;
  // Longer than the same text with no zone, so something does stand after the percent sign.
  EXPECT_GT(zoned.size(), std::string("[fe80::1%]:7").size()) << zoned;
}

TEST(FlowRegistry, LaterSenderReplacesEarlierAndUnknownIsAbsent) {
  flowRegistry registry;
  const auto now = flowRegistry::clock::now();
  ip::udp::endpoint a(ip::make_address("127.0.0.1"), 1000);
  ip::udp::endpoint b(ip::make_address("127.0.0.2"), 2000);
  // The id is a key to look up, not an address to parse: text that reads like an endpoint is still
  // unknown until it is set.
  EXPECT_FALSE(registry.get("127.0.0.1:1000"));
  registry.set("x", a, now);
  registry.set("y", b, now);
  EXPECT_EQ(registry.get("x"), a);
  EXPECT_EQ(registry.get("y"), b);
  registry.set("x", b, now);
  EXPECT_EQ(registry.get("x"), b);
  EXPECT_FALSE(registry.get("z"));
}

TEST(FlowRegistry, IdleSendersAreForgottenAndTheTableStaysBounded) {
  using namespace std::chrono_literals;
  flowRegistry registry(FlowLimits{.idle = 2min, .max_entries = 1000});
  // An invented time that the loops below move forward. Starting 24 h after the clock's zero
  // leaves room to subtract the idle time.
  auto now = flowRegistry::clock::time_point{} + 24h;
  const ip::udp::endpoint sender(ip::make_address("127.0.0.1"), 1);
  registry.set("steady", sender, now);
  // 100,000 senders over 100 minutes, one each 60 ms, each heard once; the
  // steady one speaks every minute.
  std::size_t largest = 0;
  for (int i = 0; i < 100000; ++i) {
    now += 60ms;
    registry.set("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":53", sender,
                 now);
    if (i % 1000 == 999) registry.set("steady", sender, now);
    // Measured on each turn, so a peak in the middle of the run would count too. At one sender per
    // 60 ms, 2000 fall within the idle time of two minutes, twice the cap, so forgetting idle
    // senders alone would not keep the bound.
    largest = std::max(largest, registry.size());
  }
  EXPECT_LE(largest, 1000u);
  EXPECT_TRUE(registry.get("steady")) << "a sender heard within the idle time stays";
  EXPECT_FALSE(registry.get("10.0.0.0:53")) << "one idle for long is gone";
  // A table that fills faster than its senders go idle forgets the oldest.
  flowRegistry busy(FlowLimits{.idle = 2min, .max_entries = 1000});
  for (int i = 0; i < 5000; ++i) {
    // The 5000 senders take 5 s in all, far less than the idle time, so only the cap can remove
    // any of them.
    now += 1ms;
    busy.set("s" + std::to_string(i), sender, now);
  }
  EXPECT_LE(busy.size(), 1000u);
  EXPECT_TRUE(busy.get("s4999"));
  EXPECT_FALSE(busy.get("s0"));
}

// The direct reader of the relay's plain messages answers as the full JSON
// parser does, for the relay's shape and for everything it hands on.
TEST(DecodeRelayMessage, DirectReaderAgreesWithTheJSONParser) {
  // No results are written down here: the full parser's answer is the expected one. The payloads
  // cover repeated members, spaces, trailing characters, unfinished text and bytes that are not
  // valid UTF-8, where a quick reader could easily differ from a full parser.
  std::vector<std::string> payloads = {
      R"({"tunnel_id":"t","flow_id":"127.0.0.1:5","protocol":"udp","data":"aGk="})",
      R"({"data":"aGk=","protocol":"udp","flow_id":"f"})",
      R"({"protocol":"udp","data":"aGk="})",
      R"({})",
      R"({"flow_id":"f","protocol":"udp","data":"aGk=","flow_id":"g"})",
      R"({"flow_id":"f","protocol":"udp","data":"aGk=","data":""})",
      R"({"flow_id":"f","protocol":"udp","data":"aGk=","tunnel_id":"a","tunnel_id":7})",
      R"({"flow_id":"fA","protocol":"udp","data":"aGk="})",
      R"({"flow_id":"f"","protocol":"udp","data":"aGk="})",
      R"({ "flow_id" : "f", "protocol":"udp","data":"aGk=" })",
      R"({"flow_id":"f","protocol":"udp","data":"aGk="} )",
      R"({"flow_id":"f","protocol":"udp","data":"aGk=",})",
      R"({"flow_id":"f","protocol":"udp","data":"aGk="}})",
      R"({"flow_id":"f","protocol":"udp","data":"aGk=","n":1})",
      R"({"flow_id":"f","protocol":"udp","data":"aGk=","x":"y"})",
      R"({"flow_id":null,"protocol":"udp","data":"aGk="})",
      R"({"flow_id":"f","protocol":"udp","data":"aGk="})",
      R"({"flow_id":"f","protocol":"udp","data":"aGk"})",
      R"({"flow_id":"f","protocol":"udp","data":"aGk=)",
      R"({"flow_id":"f","protocol":"udp","data")",
      R"({"flow_id":"f","protocol":"udp",)",
      "{\"flow_id\":\"\xc3\xa9\",\"protocol\":\"udp\",\"data\":\"aGk=\"}",
      "{\"flow_id\":\"\xff\",\"protocol\":\"udp\",\"data\":\"aGk=\"}",
      "{\"flow_id\":\"a\tb\",\"protocol\":\"udp\",\"data\":\"aGk=\"}",
      "{",
      "}",
      "{\"",
      "",
  };
  // And the fuzzing corpus of the relay's messages.
  for (const auto& entry : std::filesystem::directory_iterator(QV_QUIC_MESSAGE_CORPUS)) {
    // Binary mode, because the corpus may hold any bytes and these must reach both decoders
    // unchanged.
    std::ifstream in(entry.path(), std::ios::binary);
    payloads.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The list above holds 28 payloads, so this asks for at least one corpus file. A directory that
  // does not exist already throws in the iterator.
  ASSERT_GT(payloads.size(), 28u) << "the corpus is missing: " << QV_QUIC_MESSAGE_CORPUS;
  // One output serves all payloads and starts out filled, so a decoder that appended, or left a
  // field unset, would show up in the comparison. After a refusal its contents are not looked at.
  RelayDatagram reused{"stale flow", "stale data"};
  for (const auto& payload : payloads) {
    auto full = decode_relay_message_json(payload);
    const bool delivered = decode_relay_message_into(payload, reused);
    ASSERT_EQ(delivered, full.has_value()) << payload;
    if (delivered) {
      EXPECT_EQ(reused.flow_id, full->flow_id) << payload;
      EXPECT_EQ(reused.data, full->data) << payload;
    }
  }
}

TEST(EncodeQUICMessage, ReusedEncoderGivesTheSameMessages) {
  const QUICMessageHeader header{"q\"b", "10.0.0.5:53", "t1"};
  QUICMessageEncoder encoder(header);
  // The long text comes before the one-byte "x", so anything left over from a longer message would
  // show in a shorter one.
  for (std::string data : {"", "hi", "a longer datagram of some bytes", "x"}) {
    // The second flow id contains a quote, which must be escaped in the message and come back
    // unchanged when parsed.
    for (std::string flow : {"127.0.0.1:5", "[fe80::1%e\"th0]:7"}) {
      EXPECT_EQ(encoder.encode(flow, bytes(data)), encode_once(header, flow, data));
      auto parsed = boost::json::parse(encoder.encode(flow, bytes(data)));
      EXPECT_EQ(parsed.at("flow_id").as_string(), flow);
      EXPECT_EQ(base64_decode(parsed.at("data").as_string()).value(), data);
    }
  }
}

TEST(RelayAddress, NamesLiteralsAndPorts) {
  struct Case {
    std::string url, port, host, address;
  };
  std::vector<Case> cases = {
      {"https://192.0.2.10:443/base", "8443", "192.0.2.10", "192.0.2.10:8443"},
      {"https://[::1]:443/", "8443", "::1", "[::1]:8443"},
      {"http://relay.example.com", "443", "relay.example.com", "relay.example.com:443"},
      {"http://relay.example.com:8080/x?y=1", "8444", "relay.example.com",
       "relay.example.com:8444"},
      {"https://[2001:db8::1]", "443", "2001:db8::1", "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    auto got = relay_address(c.url, c.port);
    ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->address, c.address);
  }
  // An unclosed bracket, a text with no scheme and a bare path give no host to connect to, so each
  // must return an error.
  for (std::string bad : {"http://[::1", "::nope", "/just/a/path"}) {
    EXPECT_FALSE(relay_address(bad, "443")) << bad;
  }
}

}  // namespace
}  // namespace quorvantis::dataplane
