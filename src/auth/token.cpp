/*
 * Computes the data-plane token and judges locally whether a saved bearer token is still worth
 * sending. The first job picks a key and signs the tunnel id with it. The second splits a
 * three-part token, decodes its middle part as JSON and compares the "exp" claim with the clock.
 * It does not verify the signature, so a token that passes can still be refused by the relay.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>

#include "auth/auth.hpp"
#include "support/strings.hpp"

namespace quorvantis::auth {

std::string computeHMAC(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 fills 32 bytes of the buffer, so the returned text has 64 hex digits.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits come first: byte 0xA7 becomes "a7".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string ComputeDataPlaneAuthWithPSK(std::string_view tunnelID, std::string_view dpAuthToken,
                                        std::string_view dp_auth_secret, std::string_view psk,
                                        bool encrypt) {
  // A precomputed token is returned with its whitespace intact, while the keys below are trimmed
  // before use.
  if (!support::TrimSpace(dpAuthToken).empty()) return std::string(dpAuthToken);
  std::string key = support::TrimSpace(dp_auth_secret);
  // The PSK is a fallback: it is used only when the secret is blank and encryption is on.
  if (key.empty() && encrypt) key = support::TrimSpace(psk);
  if (key.empty()) return "";
  return computeHMAC(key, tunnelID);
}

int64_t SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// base64url without padding; '=' anywhere is a failure.
std::optional<std::string> DecodeBase64URL(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  // A repeated call returns 1, which is fine; only a negative result means that the library is
  // unusable.
  if (sodium_init() < 0) return std::nullopt;
  std::string out(text.size(), '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, decoding stops at a foreign character without failing.
  // Comparing it with the end of the text is what rejects trailing garbage.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), "\r\n", &length, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // The buffer was sized by the text, which is longer than its decoded form: "e30" reserves 3
  // bytes but yields the 2 bytes "{}".
  out.resize(length);
  return out;
}

}  // namespace

bool isBearerTokenExpiredOrMalformed(std::string_view raw, const UnixClock& now) {
  const std::string token = support::TrimSpace(raw);
  if (token.empty()) return false;
  if (token.rfind(kAgentTokenPrefix, 0) == 0) return false;  // opaque agent token

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    // Empty pieces are kept, so "a..b" counts as three parts and fails later on its empty payload,
    // while "a.b" fails the count. The views point into token, which must outlive them.
    std::size_t dot = token.find('.', start);
    parts.push_back(
        std::string_view(token).substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return true;

  auto payload = DecodeBase64URL(parts[1]);
  if (!payload) return true;
  boost::system::error_code ec;
  boost::json::value claims = boost::json::parse(*payload, ec);
  if (ec || !claims.is_object()) return true;
  double exp = 0;
  if (const auto* v = claims.get_object().if_contains("exp")) {
    if (v->is_int64()) {
      exp = static_cast<double>(v->get_int64());
    } else if (v->is_uint64()) {
      exp = static_cast<double>(v->get_uint64());
    } else if (v->is_double()) {
      exp = v->get_double();
    } else {
      return true;  // not a number
    }
  }
  // Zero also stands for a missing claim, so an explicit "exp" of 0 means no expiry too.
  if (exp == 0) return false;  // a token without expiry
  const double cut = std::trunc(exp);
  // An expiry beyond the clock's range lies in the far future.
  if (cut >= 9.2e18) return false;
  // The expiry second itself counts as expired: with exp 1700000000.9, cut is 1700000000, so the
  // token passes at 1699999999 and fails one second later.
  return now() >= static_cast<int64_t>(cut);
}

support::Status validateConfigAuthtoken(std::string_view token, bool token_from_config_file,
                                        const UnixClock& now) {
  // A blank token, or one that did not come from the file, passes without being parsed.
  if (token_from_config_file && !support::TrimSpace(token).empty() &&
      isBearerTokenExpiredOrMalformed(token, now)) {
    return support::fail(
        "quorvantis.yml authtoken is expired or invalid; update with quorvantis config "
        "add-authtoken <token> or remove agent.authtoken to use guest mode");
  }
  return {};
}

}  // namespace quorvantis::auth
