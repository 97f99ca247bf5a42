#pragma once

// HTTP requests for the relay's API, made with libcurl on a small worker pool
// and awaited from the io thread:
//
//   net::HttpClient client = net::NewLoginClient();          // jar + 10 s
//   auto r = co_await net::Do(client, {.method = "POST", .url = u, .body = b},
//                             std::chrono::seconds(15));      // per-request deadline
//
// - `HttpClient` is a small value like Go's http.Client: an optional cookie jar
//   (shared by every copy) and an overall time-out (0 = none). The effective
//   limit of a request is the smaller of that time-out and its own deadline.
// - Proxy from the environment (HTTP_PROXY/http_proxy for http, HTTPS_PROXY/
//   https_proxy for https, NO_PROXY/no_proxy); loopback hosts never use one.
// - Certificates are verified, trusting the system store plus SSL_CERT_FILE /
//   SSL_CERT_DIR when set. Redirects are followed (at most 10); a hop to
//   another origin (scheme, host, port) carries none of the caller's headers
//   but Content-Type, Accept and User-Agent: no cookie, bearer or CSRF token.
// - Answers are bounded: a body over kMaxAnswerBody or a header block over
//   kMaxAnswerHeaders fails the request with "answer too large" (code
//   std::errc::value_too_large) and nothing more is read.
// - Transport failures read `Post "URL": <reason>` and carry a code:
//   std::errc::connection_refused, support::Errc::timeout, or the curl code.
// - The worker pool belongs to the io_context (an Asio service): destroying
//   the context aborts transfers still running and drops their waiters.

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace quorvantis::net {

using HttpDuration = std::chrono::nanoseconds;

// The API's records are a few hundred bytes; these leave ample room.
inline constexpr std::size_t kMaxAnswerBody = 1 << 20;
inline constexpr std::size_t kMaxAnswerHeaders = 64 << 10;
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct Cookie {
  std::string name;
  std::string value;
};

namespace detail {

// A curl share handle for `shared` kinds of data, whose locks are ours (one
// mutex per kind), so that transfers on any thread may use it.
class CurlShare {
 public:
  explicit CurlShare(std::initializer_list<curl_lock_data> shared);
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_;
  mutable std::mutex locks_[CURL_LOCK_DATA_LAST];
};

}  // namespace detail

// An in-memory cookie jar, safe for concurrent use: libcurl's cookie engine
// stores and parses the cookies; transfers share it through a curl share
// handle. The same share holds libcurl's connection cache, so requests of one
// client reuse a kept-alive connection (over https, its TLS session too)
// instead of a new handshake each time; clients without a jar share a cache
// of their own (connections only).
class CookieJar {
 public:
  CookieJar();

  // The cookies that a request to `url` would carry (domain, path, secure and
  // expiry matched), longest path first. Empty for a URL that does not parse.
  std::vector<Cookie> CookiesFor(std::string_view url) const;

  CURLSH* share() const { return share_.get(); }

 private:
  detail::CurlShare share_;
};

struct HttpClient {
  std::shared_ptr<CookieJar> jar{};  // none: no cookies are kept or sent
  HttpDuration timeout{0};           // overall limit per request; 0 = none
};

struct HttpRequest {
  std::string method{"GET"};
  std::string url{};
  HttpHeaders headers{};
  std::string body{};  // sent when not empty
};

struct HttpResponse {
  int status{0};
  std::string body;
};

// The curl result codes as error codes.
const std::error_category& curl_category() noexcept;

// An HTTP answer's status as an error code (value = the status), for errors
// made from an unexpected answer: callers branch on the status, not on the
// wording of the message.
const std::error_category& http_status_category() noexcept;
std::error_code http_status_code(int status) noexcept;

// Performs one request. `deadline` (0 = none) bounds the whole exchange,
// body included.
boost::asio::awaitable<support::Result<HttpResponse>> Do(HttpClient client, HttpRequest request,
                                                         HttpDuration deadline);

// "Post", "Get", "Delete": the method as error texts name the operation.
std::string OperationName(std::string_view method);

// Cookie jar line matching, exposed for tests: one line of libcurl's cookie
// list (Netscape format) against a request URL's parts.
bool CookieLineMatches(std::string_view line, std::string_view host, std::string_view path,
                       bool https, int64_t now_unix, Cookie& out, std::size_t& path_len);

}  // namespace quorvantis::net
