// Body decoding for display and what the API makes of records: masking,
// diffs, curl command lines, HAR and search.

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "inspect/capture.hpp"
#include "inspect/decode.hpp"
#include "inspect/records.hpp"

namespace qi = quorvantis::inspect;
namespace json = boost::json;

namespace {

std::string deflate_with(std::string_view text, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// "brotli says hello, hello, hello", compressed by libbrotlienc.
const std::string kBrotli(
    "\x1b\x1e\x00\x00\xc4\x71\x6c\xdd\xfc\xee\xea\x45\x44\xca\x41\x6e\x49\x26\x13\x4f\xad\xd6\xc7"
    "\xf8\x49\xd5\xf7\x09",
    28);

// One exchange captured from the given bytes.
qi::ExchangePtr capture(std::shared_ptr<qi::Store> store, std::string_view request,
                        std::string_view response) {
  qi::HttpCapture c(store, qi::CaptureLimits{}, "t");
  c.request_bytes(request);
  c.response_bytes(response);
  c.closed();
  return store->exchanges().back();
}

}  // namespace

TEST(DecodeContent, UndoesEachCodingAndReportsWhatItCannot) {
  const std::string text = "compressed hello, compressed hello";
  EXPECT_EQ(qi::DecodeContent("gzip", deflate_with(text, 16 + MAX_WBITS), 1 << 20).bytes, text);
  EXPECT_EQ(qi::DecodeContent("deflate", deflate_with(text, MAX_WBITS), 1 << 20).bytes, text);
  EXPECT_EQ(qi::DecodeContent("deflate", deflate_with(text, -MAX_WBITS), 1 << 20).bytes, text);
  EXPECT_EQ(qi::DecodeContent(" BR ", kBrotli, 1 << 20).bytes, "brotli says hello, hello, hello");
  EXPECT_EQ(qi::DecodeContent("identity", "as is", 1 << 20).bytes, "as is");
  // Codings listed in order of application are undone in reverse.
  const std::string twice = deflate_with(deflate_with(text, MAX_WBITS), 16 + MAX_WBITS);
  EXPECT_EQ(qi::DecodeContent("deflate, gzip", twice, 1 << 20).bytes, text);

  const qi::Decoded capped =
      qi::DecodeContent("gzip", deflate_with(std::string(5000, 'a'), 31), 100);
  EXPECT_EQ(capped.bytes, std::string(100, 'a'));
  EXPECT_TRUE(capped.truncated);
  const std::string gz = deflate_with(text, 31);
  const qi::Decoded cut = qi::DecodeContent("gzip", gz.substr(0, gz.size() - 12), 1 << 20);
  EXPECT_TRUE(cut.truncated);
  EXPECT_TRUE(cut.error.empty());
  EXPECT_FALSE(qi::DecodeContent("gzip", "not gzip at all", 1 << 20).error.empty());
  EXPECT_FALSE(qi::DecodeContent("br", "\xff\xff\xff", 1 << 20).error.empty());
  EXPECT_EQ(qi::DecodeContent("zstd", "x", 1 << 20).error, "zstd: unknown content coding \"zstd\"");
}

TEST(Masking, KeepsLengthAndFirstFourCharactersOfSecretHeadersOnly) {
  EXPECT_EQ(qi::MaskValue("Bearer abc"), "Bear******");
  EXPECT_EQ(qi::MaskValue("abc"), "abc");
  for (std::string_view name :
       {"Authorization", "proxy-authorization", "Cookie", "SET-COOKIE", "X-Api-Key"}) {
    EXPECT_TRUE(qi::IsSecretHeader(name)) << name;
  }
  EXPECT_FALSE(qi::IsSecretHeader("X-Api-Keys"));
  EXPECT_EQ(qi::MaskHead("GET /Cookie: x HTTP/1.1\r\nCookie: session=42\r\nAccept: "
                         "*/*\r\nX-Api-Key:\tk123456\r\n\r\n"),
            "GET /Cookie: x HTTP/1.1\r\nCookie: sess******\r\nAccept: "
            "*/*\r\nX-Api-Key:\tk123***\r\n\r\n");
}

TEST(Records, RequestAndResponseInTheApiShape) {
  auto store = std::make_shared<qi::Store>(1 << 20);
  auto e = capture(
      store,
      "POST /x?y=1 HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpwYXNz\r\nA: 1\r\na: 2\r\n"
      "Content-Length: 2\r\n\r\nhi",
      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: "
      "7\r\n\r\n{\"k\":1}");
  const json::object r = qi::RecordJSON(*e, qi::RecordOptions{.body = true});
  EXPECT_EQ(r.at("id"), json::value(e->id));
  EXPECT_EQ(r.at("uri"), json::value("/api/requests/http/" + e->id));
  EXPECT_EQ(r.at("remote_addr"), json::value(""));
  const json::object& req = r.at("request").as_object();
  EXPECT_EQ(req.at("method"), json::value("POST"));
  EXPECT_EQ(req.at("uri"), json::value("/x?y=1"));
  EXPECT_EQ(req.at("headers").at("A"), json::parse(R"(["1","2"])"));
  EXPECT_EQ(req.at("headers").at("Authorization"), json::parse(R"(["Basi**************"])"));
  const json::object& resp = r.at("response").as_object();
  EXPECT_EQ(resp.at("status"), json::value("201 Created"));
  EXPECT_EQ(resp.at("status_code"), json::value(201));
  EXPECT_EQ(resp.at("body").at("text"), json::value("{\"k\":1}"));
  EXPECT_TRUE(r.at("duration").as_int64() > 0);
  EXPECT_EQ(qi::Rfc3339(std::chrono::sys_days(std::chrono::year(2027) / 1 / 2) +
                        std::chrono::seconds(3723)),
            "2027-01-02T01:02:03.000000000Z");
}

TEST(Diff, ComparesStatusHeadersAndJsonBodiesByPath) {
  auto store = std::make_shared<qi::Store>(1 << 20);
  auto a = capture(
      store, "GET / HTTP/1.1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Same: s\r\nX-Gone: g\r\nX-Changed: 1\r\nContent-Length: 31\r\n\r\n"
      "{\"n\":1,\"list\":[1,2],\"old\":true}");
  auto b = capture(
      store, "GET / HTTP/1.1\r\n\r\n",
      "HTTP/1.1 500 Oops\r\nX-Same: s\r\nX-Changed: 2\r\nX-New: n\r\nContent-Length: 26\r\n\r\n"
      "{\"n\":2,\"list\":[1],\"new\":0}");
  const json::object d = qi::Diff(*a, *b);
  EXPECT_EQ(d.at("status"), json::parse(R"({"original":200,"replay":500,"changed":true})"));
  EXPECT_EQ(d.at("headers").at("added"), json::parse(R"({"X-New":["n"]})"));
  EXPECT_EQ(d.at("headers").at("removed"), json::parse(R"({"X-Gone":["g"]})"));
  EXPECT_EQ(d.at("headers").at("changed"),
            json::parse(R"({"X-Changed":{"original":["1"],"replay":["2"]},
                                    "Content-Length":{"original":["31"],"replay":["26"]}})"));
  EXPECT_EQ(d.at("body").at("json"), json::value(true));
  EXPECT_EQ(d.at("body").at("differences"), json::parse(R"([
      {"path":"/n","original":1,"replay":2},
      {"path":"/list/1","original":2,"replay":null},
      {"path":"/old","original":true,"replay":null},
      {"path":"/new","original":null,"replay":0}])"));
  auto c =
      capture(store, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ntext");
  const json::object same = qi::Diff(*c, *c);
  EXPECT_EQ(same.at("body").at("json"), json::value(false));
  EXPECT_EQ(same.at("body").at("changed"), json::value(false));
}

TEST(Exports, CurlQuotesForTheShellAndHarNamesTheQuery) {
  auto store = std::make_shared<qi::Store>(1 << 20);
  auto e = capture(store,
                   "PUT /it's?a=1&b HTTP/1.1\r\nHost: public.example\r\nCookie: k=v1234\r\n"
                   "Content-Length: 5\r\n\r\nx'y z",
                   "HTTP/1.1 204 No Content\r\n\r\n");
  const qi::TunnelInfo tunnel{"t", "http://public.example:8080", "http", "127.0.0.1:3000"};
  EXPECT_EQ(qi::CurlCommand(*e, tunnel, false),
            "curl -X 'PUT' 'http://127.0.0.1:3000/it'\\''s?a=1&b' -H 'Cookie: k=v1***' "
            "--data-binary 'x'\\''y z'");
  EXPECT_NE(qi::CurlCommand(*e, tunnel, true).find("k=v1234"), std::string::npos);
  const json::object har = qi::HarLog({e}, tunnel, "1.0", false);
  const json::object& entry = har.at("log").at("entries").at(0).as_object();
  EXPECT_EQ(entry.at("request").at("url"), json::value("http://public.example:8080/it's?a=1&b"));
  EXPECT_EQ(entry.at("request").at("queryString"),
            json::parse(R"([{"name":"a","value":"1"},{"name":"b","value":""}])"));
  EXPECT_EQ(entry.at("request").at("postData").at("text"), json::value("x'y z"));
  EXPECT_EQ(entry.at("response").at("status"), json::value(204));
}

TEST(Search, LooksInPathsHeadersAndDecodedBodies) {
  auto store = std::make_shared<qi::Store>(1 << 20);
  auto e = capture(
      store, "GET /orders/7 HTTP/1.1\r\nX-Trace: abc-123\r\n\r\n",
      std::string("HTTP/1.1 404 Not Found\r\nContent-Encoding: br\r\nContent-Length: 28\r\n\r\n") +
          kBrotli);
  auto match = [&](qi::Filter f) { return qi::Matches(*e, f); };
  EXPECT_TRUE(match({.q = "ORDERS"}));
  EXPECT_TRUE(match({.q = "abc-123"}));
  EXPECT_TRUE(match({.q = "says hello"}));  // only in the decoded body
  EXPECT_FALSE(match({.q = "goodbye"}));
  EXPECT_TRUE(match({.method = "get", .status = "4xx", .path = "/orders"}));
  EXPECT_FALSE(match({.status = "404x"}));
  EXPECT_TRUE(match({.status = "404"}));
  EXPECT_FALSE(match({.status = "2xx"}));
  EXPECT_FALSE(match({.tunnel_name = "other"}));
}
