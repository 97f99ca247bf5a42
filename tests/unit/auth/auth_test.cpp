/*
 * Pins down when a bearer token is refused before use, how the data-plane token is derived, and
 * which tunnel creation failures become authentication errors. Time comes in through a clock
 * passed as a callable, so expiry is judged against a fixed second and not the machine's time.
 * Tokens are unsigned JWT look-alikes built here, and the HMACs expected in the table come from
 * the tested function itself, after a known vector has fixed its algorithm.
 */
#include "auth/auth.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "net/http_client.hpp"

namespace quorvantis::auth {
namespace {

// The length macro counts the closing NUL that sodium_bin2base64 writes, so the string starts one
// character too long: the single byte "h" gets a buffer of 3 for the text "aA".
std::string B64URL(std::string_view raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                    raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Cuts the string at that NUL; left in, it would sit before the dot when JWT joins the parts.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// Signs nothing: the third part is fixed text, so the tokens accepted below show that expiry is
// judged without checking the signature.
std::string JWT(std::string_view payload) {
  return B64URL(R"({"alg":"HS256"})") + "." + B64URL(payload) + ".sig";
}

TEST(TokenExpiry, Table) {
  constexpr int64_t kNow = 1700000000;
  const UnixClock clock = [] { return kNow; };
  struct Case {
    std::string token;
    bool refused;
  };
  // The limit is inclusive and fractions count: 1699999999.9 is refused, 1700000001.5 passes. An
  // exp of 0 means no expiry, while -5 is in the past. Blank tokens and those starting with qv_
  // pass although they lack the JWT shape.
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"qv_anything.at.all.here", false},  // opaque agent token
      {"qv_", false},
      {JWT(R"({"exp":1700000000})"), true},   // exp equal to now
      {JWT(R"({"exp":1700000001})"), false},  // one second later
      {"  " + JWT(R"({"exp":1700000001})") + "\n", false},
      {JWT(R"({"exp":1699999999.9})"), true},
      {JWT(R"({"exp":1700000001.5})"), false},
      {JWT(R"({"sub":"x"})"), false},  // no exp
      {JWT(R"({"exp":0})"), false},
      {JWT(R"({"exp":-5})"), true},
      {JWT(R"({"exp":"1800000000"})"), true},  // not a number
      {JWT(R"([1,2])"), true},                 // not an object
      {JWT("not json"), true},
      {JWT(R"({"exp":1e300})"), false},  // far future
      {"a.b", true},
      {"a.b.c.d", true},
      {B64URL("h") + "." + B64URL(R"({"exp":1800000000})") + "=.s", true},  // '=' in payload
      {"h.***.s", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isBearerTokenExpiredOrMalformed(c.token, clock), c.refused) << c.token;
  }
}

TEST(TokenExpiry, OnlySavedTokensAreJudged) {
  const UnixClock clock = [] { return int64_t{1700000000}; };
  const std::string expired = JWT(R"({"exp":1})");
  // The second argument tells whether the token came from the saved config; with false, the same
  // expired token passes below.
  auto saved = validateConfigAuthtoken(expired, true, clock);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "quorvantis.yml authtoken is expired or invalid; update with quorvantis config "
            "add-authtoken <token> or remove agent.authtoken to use guest mode");
  EXPECT_TRUE(validateConfigAuthtoken(expired, false, clock));
  EXPECT_TRUE(validateConfigAuthtoken("a.b", false, clock));
  EXPECT_TRUE(validateConfigAuthtoken(JWT(R"({"exp":1800000000})"), true, clock));
}

TEST(DataPlaneToken, SourcesInOrder) {
  // RFC 4231 test case 2.
  EXPECT_EQ(computeHMAC("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Made with trimmed keys, so the padded secret and PSK in the table must be trimmed to match.
  const std::string with_secret = computeHMAC("secret", "t1");
  const std::string with_psk = computeHMAC("0123456789abcdef0123456789abcdef", "t1");
  struct Case {
    const char* token;
    const char* secret;
    const char* psk;
    bool encrypt;
    std::string expected;
  };
  // A PSK yields a token only when encrypt is true and neither token nor secret is set; a blank
  // entry falls through to the next source.
  const Case cases[] = {
      {" pre ", "secret", "psk", true, " pre "},  // precomputed wins, untrimmed
      {"", " secret ", "", false, with_secret},
      {"  ", "secret", "", false, with_secret},
      {"", "", " 0123456789abcdef0123456789abcdef ", true, with_psk},
      {"", "", "0123456789abcdef0123456789abcdef", false, ""},  // PSK alone: no token
      {"", "  ", "", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeDataPlaneAuthWithPSK("t1", c.token, c.secret, c.psk, c.encrypt), c.expected)
        << c.token << "|" << c.secret << "|" << c.psk;
  }
  EXPECT_EQ(with_secret.size(), 64u);
  EXPECT_EQ(with_secret.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Rejection, MappingAndGuestDowngrade) {
  // The creation's error carries the answer's status as its code.
  const support::Error unauthorized("server returned status 401: nope", net::http_status_code(401));
  const support::Error forbidden("server returned status 403: nope", net::http_status_code(403));
  // The wrapped error must still carry the 401 code, since the mapping goes by the code and not by
  // the message.
  const support::Error wrapped = support::wrap("create", unauthorized);
  const support::Error text_only("server returned status 401: nope");

  auto mapped = MapCreateTunnelAuthError(&unauthorized, "tok", false);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->message().rfind("bearer token was not accepted by the server", 0), 0u);
  EXPECT_TRUE(MapCreateTunnelAuthError(&wrapped, "tok", false));
  EXPECT_FALSE(MapCreateTunnelAuthError(&forbidden, "tok", false));
  EXPECT_FALSE(MapCreateTunnelAuthError(&text_only, "tok", false));    // text decides nothing
  EXPECT_FALSE(MapCreateTunnelAuthError(&unauthorized, "  ", false));  // guest or login mode
  EXPECT_FALSE(MapCreateTunnelAuthError(nullptr, "tok", false));

  auto saved = errBearerRejectedAsGuest(true);
  EXPECT_EQ(saved.message().rfind("saved authtoken in ", 0), 0u);
  EXPECT_NE(saved.message().find("or remove agent.authtoken from "), std::string::npos);

  // True means rejected here, unlike validateConfigAuthtoken, where true means accepted. An empty
  // token is not rejected even for a guest with owner 0.
  EXPECT_TRUE(CheckBearerNotRejectedAsGuest("tok", false, true, 7));
  EXPECT_TRUE(CheckBearerNotRejectedAsGuest("tok", false, false, 0));  // no owner counts as guest
  EXPECT_FALSE(CheckBearerNotRejectedAsGuest("tok", false, false, 7));
  EXPECT_FALSE(CheckBearerNotRejectedAsGuest("", false, true, 0));
}

}  // namespace
}  // namespace quorvantis::auth
