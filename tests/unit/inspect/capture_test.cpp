// The tap's HTTP/1.x capture, fed scripted conversations in pieces of many
// sizes: the exchanges it records must not depend on how bytes were cut.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inspect/capture.hpp"
#include "inspect/store.hpp"

namespace qi = quorvantis::inspect;

namespace {

// One run of bytes sent by one side. The order of the steps is the order in which the two sides
// speak.
struct Step {
  qi::Side side;
  std::string bytes;
};

std::string names(const qi::Headers& headers) {
  std::string out;
  for (const qi::Header& h : headers) out += (out.empty() ? "" : ",") + h.name;
  return out;
}

// Parts that are absent leave no trace, so a complete message with an empty body adds nothing: an
// answer with Content-Length 0 reads just \"-> 200\". A body over the cap shows the bytes kept,
// followed by its full length.
std::string message_summary(const qi::Message& m) {
  std::string s;
  if (!m.body.empty()) s += " [" + m.body + "]";
  if (m.truncated) s += " (truncated of " + std::to_string(m.body_size) + ")";
  if (!m.trailers.empty()) s += " trailers=" + names(m.trailers);
  if (!m.complete) s += " (incomplete)";
  return s;
}

// Puts an exchange on one line so that a whole conversation can be compared as strings. An interim
// answer appears as ~100, and a frame as its sender, opcode and payload: c1:hi is text from the
// client, c8:1000 a close frame with its code. A connection that was not understood gives just its
// note.
std::string summary(const qi::Exchange& e) {
  if (!e.inspectable) return "row {" + e.note + "}";
  std::string s = e.request.head.method + " " + e.request.head.target;
  s += message_summary(e.request);
  for (const qi::Head& interim : e.informational) s += " ~" + std::to_string(interim.status);
  if (e.response) {
    s += " -> " + std::to_string(e.response->head.status) + message_summary(*e.response);
  } else {
    s += " -> pending";
  }
  for (const qi::FrameRecord& f : e.frames) {
    s += std::string(" ") + (f.from_client ? "c" : "s") + std::to_string(f.opcode) + ":";
    s += f.close_code ? std::to_string(*f.close_code) : f.payload;
  }
  if (!e.note.empty()) s += " {" + e.note + "}";
  return s;
}

// Runs the conversation with every step cut into pieces of `piece` bytes.
std::vector<std::string> run(const std::vector<Step>& steps, std::size_t piece,
                             qi::CaptureLimits limits = {}, bool close = true) {
  // 64 MiB is far more than these conversations need, so nothing is evicted and every exchange can
  // be compared.
  auto store = std::make_shared<qi::Store>(std::size_t{64} << 20);
  {
    qi::HttpCapture capture(store, limits, "t");
    for (const Step& step : steps) {
      // The piece must be at least 1, or the loop would not advance. substr shortens the last
      // piece, and a piece never spans two steps, because each step belongs to one side.
      for (std::size_t at = 0; at < step.bytes.size(); at += piece) {
        const std::string_view cut = std::string_view(step.bytes).substr(at, piece);
        if (step.side == qi::Side::request) {
          capture.request_bytes(cut);
        } else {
          capture.response_bytes(cut);
        }
      }
    }
    // Left out when a test wants the state in mid-conversation. The summaries are made while the
    // capture is still alive, so its destruction cannot affect them.
    if (close) capture.closed();
    std::vector<std::string> out;
    for (const qi::ExchangePtr& e : store->exchanges()) out.push_back(summary(*e));
    return out;
  }
}

// Builds a final client frame, which has to be masked. The payload must stay within 125 bytes,
// since the values 126 and 127 in the length field announce a longer length form that is not
// written here.
std::string masked_frame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  f.push_back(static_cast<char>(0x80 | payload.size()));
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  // Each byte is XORed with the mask byte at its position modulo 4: 'h' (0x68) with 0x11 goes out
  // as 0x79, 'i' (0x69) with 0x22 as 0x4b.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i % 4]);
  return f;
}

// The server's direction: no mask bit and no mask, with the same limit of 125 bytes.
std::string plain_frame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  f.push_back(static_cast<char>(payload.size()));
  f.append(payload);
  return f;
}

const qi::Side kReq = qi::Side::request;
const qi::Side kResp = qi::Side::response;

struct Case {
  const char* name;
  std::vector<Step> steps;
  // One summary for each exchange, in the order in which the store lists them.
  std::vector<std::string> expected;
};

// Where nothing was recorded before the bytes stopped making sense, the result is a single row
// with the count. Otherwise the last exchange gets the note. The counts cover both directions and
// go on after capture has stopped: in the garbage case 18 request bytes, 38 response bytes and 8
// of junk make 64. The TLS bytes are given with a length because they contain a zero byte, which
// would end a plain literal.
std::vector<Case> cases() {
  // Many cases put a second message right behind the first, so a wrong end shows at once: taking
  // the HEAD answer's length of 10 literally would swallow the start of the next answer. An answer
  // whose last coding is gzip runs to the end of the connection, but a request cannot end that
  // way, so the same coding there stops capture. The close frame's bytes 03 e8 are 1000.
  return {
      {"pipelined keep-alive requests",
       {{kReq, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"},
        {kResp,
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 404 Not Found\r\nContent-Length: "
         "2\r\n\r\nno"}},
       {"GET /a -> 200 [a]", "GET /b -> 404 [no]"}},
      {"chunked bodies with extensions and trailers",
       {{kReq,
         "POST /up HTTP/1.1\r\nTransfer-Encoding: "
         "chunked\r\n\r\n4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\n"
         "X-Sum: 1\r\n\r\n"},
        {kResp, "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}},
       {"POST /up [Wikipedia] trailers=X-Sum -> 201 [abc]"}},
      {"100-continue before the body",
       {{kReq, "PUT /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"},
        {kResp, "HTTP/1.1 100 Continue\r\n\r\n"},
        {kReq, "xyz"},
        {kResp, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
       {"PUT /p [xyz] ~100 -> 200"}},
      {"HEAD answer has no body whatever its length says",
       {{kReq, "HEAD /h HTTP/1.1\r\n\r\nGET /g HTTP/1.1\r\n\r\n"},
        {kResp,
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
         "2\r\n\r\nok"}},
       {"HEAD /h -> 200", "GET /g -> 200 [ok]"}},
      {"204 and 304 carry no body",
       {{kReq, "DELETE /d HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\nGET /e HTTP/1.1\r\n\r\n"},
        {kResp,
         "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!"}},
       {"DELETE /d -> 204", "GET /c -> 304", "GET /e -> 200 [!]"}},
      {"a body that ends with the connection",
       {{kReq, "GET /old HTTP/1.0\r\n\r\n"}, {kResp, "HTTP/1.0 200 OK\r\n\r\nuntil the end"}},
       {"GET /old -> 200 [until the end]"}},
      {"upgrade to WebSocket, then frames both ways",
       {{kReq, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
                   masked_frame(1, "hi")},
        {kResp,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
             plain_frame(1, "yo")},
        {kReq, masked_frame(8, std::string("\x03\xe8", 2))}},
       {"GET /ws -> 101 c1:hi s1:yo c8:1000"}},
      {"a refused upgrade goes on as HTTP",
       {{kReq, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n"},
        {kResp, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno"},
        {kReq, "GET /next HTTP/1.1\r\n\r\n"},
        {kResp, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
       {"GET /ws -> 200 [no]", "GET /next -> 200"}},
      {"TLS bytes are not HTTP",
       {{kReq, std::string("\x16\x03\x01\x00\x05hello", 10)}, {kResp, "abc"}},
       {"row {not HTTP/1.x: 13 bytes passed}"}},
      {"the h2c preface is not HTTP/1.x",
       {{kReq, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}},
       {"row {not HTTP/1.x: 24 bytes passed}"}},
      {"a method longer than any known one is not HTTP, however it is cut",
       {{kReq, std::string(40, 'G') + " / HTTP/1.1\r\n\r\n"}},
       {"row {not HTTP/1.x: 55 bytes passed}"}},
      {"garbage after a good exchange stops capture there",
       {{kReq, "GET / HTTP/1.1\r\n\r\n"},
        {kResp, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {kReq, "\x01\x02\x03 junk"}},
       {"GET / -> 200 {capture stopped: not HTTP/1.x; 64 bytes passed in all}"}},
      {"a length said twice alike is one length; the last transfer coding decides",
       {{kReq,
         "POST /l HTTP/1.1\r\ncontent-length: 2, 2\r\nContent-Length: 2\r\n\r\nokGET /n "
         "HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n"},
        {kResp,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nTRANSFER-ENCODING: "
         "chunked\r\nTransfer-Encoding: gzip\r\n\r\nto the end"}},
       {"POST /l [ok] -> 200", "GET /n [z] -> 200 [to the end]"}},
      {"differing lengths are not a length",
       {{kReq, "POST /d HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"}},
       {"row {invalid Content-Length: 61 bytes passed}"}},
      {"a length that is not digits is not a length",
       {{kReq, "GET / HTTP/1.1\r\n\r\n"}, {kResp, "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n"}},
       {"GET / -> pending {capture stopped: invalid Content-Length; 57 bytes passed in all}"}},
      {"a request coded other than chunked cannot be framed",
       {{kReq, "POST /g HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nxyz"}},
       {"row {request with a transfer coding other than chunked: 48 bytes passed}"}},
      {"Upgrade without Connection: upgrade is no upgrade request",
       {{kReq,
         "GET /u HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n\r\nGET /v "
         "HTTP/1.1\r\n\r\n"},
        {kResp,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
         "0\r\n\r\n"}},
       {"GET /u -> 200", "GET /v -> 200"}},
      {"a field name must be a token followed by a colon",
       {{kReq, "GET / HTTP/1.1\r\nX-Ok: 1\r\n\r\nGET /a HTTP/1.1\r\nBad Name: x\r\n\r\n"}},
       {"GET / -> pending {capture stopped: malformed header line; 59 bytes passed in all}"}},
      {"a field without a name is malformed",
       {{kReq, "GET / HTTP/1.1\r\n: x\r\n\r\n"}},
       {"row {malformed header line: 23 bytes passed}"}},
      {"a field line without a colon is malformed",
       {{kReq, "GET / HTTP/1.1\r\nNoColon\r\n\r\n"}},
       {"row {malformed header line: 27 bytes passed}"}},
      {"a request cut short has no answer",
       {{kReq, "POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"}},
       {"POST /x [abc] (incomplete) -> pending {capture stopped: the connection ended before the "
        "body was complete; 42 bytes passed in all}"}},
  };
}

}  // namespace

TEST(HttpCapture, SameExchangesWhateverTheSplit) {
  for (const Case& c : cases()) {
    // Size 1 cuts at every position, the small odd sizes fall inside line ends, chunk sizes and
    // frame heads, and 100000 delivers each step whole.
    for (std::size_t piece : {1, 2, 3, 7, 13, 64, 100000}) {
      EXPECT_EQ(run(c.steps, piece), c.expected) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(HttpCapture, BodiesOverTheCapKeepTheirLengthAndAreMarkedTruncated) {
  qi::CaptureLimits limits;
  limits.body_cap = 16;
  const std::string body(40, 'b');
  for (std::size_t piece : {1, 5, 100}) {
    // Both bodies have 40 bytes, once by Content-Length and once as a chunk of hex 28. Each keeps
    // 16 bytes and reports 40.
    EXPECT_EQ(run({{kReq, "POST /u HTTP/1.1\r\nContent-Length: 40\r\n\r\n" + body},
                   {kResp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n" + body +
                               "\r\n0\r\n\r\n"}},
                  piece, limits),
              std::vector<std::string>{"POST /u [" + std::string(16, 'b') +
                                       "] (truncated of 40) -> 200 [" + std::string(16, 'b') +
                                       "] (truncated of 40)"});
  }
}

TEST(HttpCapture, AContentLengthThatNeverComesKeepsOnlyTheCap) {
  auto store = std::make_shared<qi::Store>(std::size_t{8} << 20);
  qi::HttpCapture capture(store, qi::CaptureLimits{}, "t");
  // The length is 10 * 1024^3, more than 32 bits can hold.
  capture.request_bytes("POST /big HTTP/1.1\r\nContent-Length: 10737418240\r\n\r\n");
  const std::string block(64 * 1024, 'z');
  for (int i = 0; i < 64; ++i) capture.request_bytes(block);  // 4 MiB of the 10 GB
  ASSERT_EQ(store->exchanges().size(), 1u);
  // The reference stays valid because the store goes on holding the exchange.
  const qi::Message& request = store->exchanges().front()->request;
  EXPECT_EQ(request.body.size(), 1024u * 1024u);
  EXPECT_EQ(request.body_size, 4u * 1024u * 1024u);
  EXPECT_TRUE(request.truncated);
  EXPECT_FALSE(request.complete);
  // 1 MiB of body leaves 176 KiB for everything else, so neither the announced length nor the 4
  // MiB received may be reserved.
  EXPECT_LT(store->used(), 1200u * 1024u);
}

TEST(HttpCapture, AHeadOverTheCapStopsCaptureButCountsTheBytes) {
  qi::CaptureLimits limits;
  limits.head_cap = 1024;
  const std::string request = "GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n";
  // At 5000 the head arrives complete in one piece and still has to be refused. In smaller pieces
  // the limit is passed midway, and the rest must be counted all the same, up to the full 2027
  // bytes.
  for (std::size_t piece : {1, 100, 5000}) {
    EXPECT_EQ(run({{kReq, request}}, piece, limits),
              std::vector<std::string>{"row {head larger than 1 KiB: " +
                                       std::to_string(request.size()) + " bytes passed}"})
        << piece;
  }
}

TEST(HttpCapture, PendingRequestsAreShownBeforeTheAnswerCompletes) {
  // The request is complete, since a GET without a length has no body; the answer has 2 of its 10
  // bytes.
  auto got = run({{kReq, "GET /slow HTTP/1.1\r\n\r\n"},
                  {kResp, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"}},
                 4, {}, /*close=*/false);
  EXPECT_EQ(got, std::vector<std::string>{"GET /slow -> 200 [ab] (incomplete)"});
}

TEST(Store, EvictsTheOldestExchangesFirstWithinItsBudget) {
  auto store = std::make_shared<qi::Store>(64 * 1024);
  qi::ExchangePtr held;  // as a connection's capture may still hold one
  // 40 bodies of 4000 bytes are 160000 bytes against a budget of 65536, so at most 16 of them can
  // stay.
  for (int i = 0; i < 40; ++i) {
    qi::HttpCapture capture(store, qi::CaptureLimits{}, "t");
    capture.request_bytes("POST /" + std::to_string(i) +
                          " HTTP/1.1\r\nContent-Length: 4000\r\n\r\n" + std::string(4000, 'x'));
    capture.response_bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    capture.closed();
    if (!held) held = store->exchanges().back();
  }
  EXPECT_LE(store->used(), 64u * 1024u);
  // An evicted exchange gives its stored bytes back, even while held.
  EXPECT_TRUE(held->evicted);
  // Comparing capacity, not size, shows that the memory was released; clearing a string usually
  // keeps its buffer.
  EXPECT_EQ(held->request.body.capacity(), std::string().capacity());
  ASSERT_FALSE(store->exchanges().empty());
  EXPECT_LT(store->exchanges().size(), 40u);
  EXPECT_EQ(store->exchanges().back()->request.head.target, "/39");
  // Ids go on from where they were; evicted ones are no longer found.
  EXPECT_EQ(store->exchanges().back()->id, "40");
  EXPECT_EQ(store->find("1"), nullptr);
  store->clear();
  EXPECT_EQ(store->used(), 0u);
  EXPECT_TRUE(store->exchanges().empty());
}

TEST(ConnectionRow, CountsBytesOfConnectionsThatAreNotInspected) {
  auto store = std::make_shared<qi::Store>(1 << 20);
  auto factory = qi::MakeTapFactory(store, qi::CaptureLimits{}, "t", "https");
  auto tap = factory("127.0.0.1:443");
  // The space after \x01 is needed: c is a hex digit and would otherwise be read as part of the
  // escape.
  const std::string hello = "\x16\x03\x01 client hello";
  const boost::asio::const_buffer piece = boost::asio::buffer(hello);
  tap->to_backend(std::span(&piece, 1));
  // The string_view leaves out the literal's closing zero, so 6 bytes are counted and not 7.
  tap->from_backend(boost::asio::buffer(std::string_view("server")));
  tap->closed();
  ASSERT_EQ(store->exchanges().size(), 1u);
  const qi::Exchange& row = *store->exchanges().front();
  EXPECT_FALSE(row.inspectable);
  EXPECT_EQ(row.note, "not inspectable");
  // The two directions are counted apart: 16 bytes of hello one way and 6 the other.
  EXPECT_EQ(row.bytes_to_backend, hello.size());
  EXPECT_EQ(row.bytes_from_backend, 6u);
  EXPECT_TRUE(row.duration.has_value());
}
