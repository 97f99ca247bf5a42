/*
 * Runs HTTP exchanges with libcurl on a small thread pool and hands each result back to the
 * coroutine that waits for it. Do wraps the request in a Transfer and gives it to the HttpService
 * of its execution context; a worker then drives the Transfer, which follows redirects itself with
 * one curl handle per hop. The outcome is posted to the caller's executor. Connections outlive the
 * handles in a curl share, either the cookie jar's or one common to clients without a jar.
 * Cancellation and shutdown both stop a transfer through its atomic flag and a wakeup of its multi
 * handle.
 */
#include "net/http_client.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <ctime>
#include <list>

#include "net/tls_context.hpp"
#include "support/env.hpp"
#include "support/platform_errors.hpp"
#include "support/strings.hpp"

namespace quorvantis::net {

namespace asio = boost::asio;

namespace {

using Outcome = support::Result<HttpResponse>;
using OutcomeHandler = asio::any_completion_handler<void(Outcome)>;

class CurlCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int value) const override {
    return curl_easy_strerror(static_cast<CURLcode>(value));
  }
};

class HttpStatusCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http status"; }
  std::string message(int value) const override { return "status " + std::to_string(value); }
};

// Reached from both HttpService and CurlShare, since a cookie jar may be built before any request
// has created the service; the once_flag makes the order between them irrelevant.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connection cache of the clients without a cookie jar (no cookies in it).
CURLSH* ConnectionShare() {
  static const detail::CurlShare share({CURL_LOCK_DATA_CONNECT});
  return share.get();
}

bool IsLoopbackHost(std::string host) {
  host = support::ToLower(host);
  // An IPv6 host may come in its URL form, so "[::1]" is reduced to "::1" before the comparison.
  if (!host.empty() && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// A variable that is set but empty counts as unset, so the lower-case name still gets its turn.
std::string FirstEnv(const char* upper, const char* lower) {
  if (auto v = support::GetEnv(upper); v && !v->empty()) return *v;
  if (auto v = support::GetEnv(lower); v && !v->empty()) return *v;
  return "";
}

// Adds SSL_CERT_FILE / SSL_CERT_DIR to the trust store that curl already
// filled from the system bundle (on Windows: the system store's roots).
CURLcode AddEnvironmentTrust(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return CURLE_OK;
  AddSystemRoots(store);
  if (auto file = support::GetEnv("SSL_CERT_FILE"); file && !file->empty()) {
    X509_STORE_load_file(store, file->c_str());
  }
  if (auto dir = support::GetEnv("SSL_CERT_DIR"); dir && !dir->empty()) {
    X509_STORE_load_path(store, dir->c_str());
  }
  return CURLE_OK;
}

// What one exchange took in, with the bounds that stop a hostile answer from
// growing the process: the body and each response's header block.
struct Received {
  std::string body;
  // Covers the current response's header block only, not the sum over interim answers.
  std::size_t header_bytes{0};
  // Records that a callback here stopped the transfer. Curl reports such a stop as a plain write
  // error, which PerformHop could not tell from other failures without this flag.
  bool too_large{false};
};

size_t CollectBody(char* data, size_t size, size_t count, void* out) {
  auto* received = static_cast<Received*>(out);
  const size_t n = size * count;
  // Tested before the append, so the body never grows past the bound; an answer of exactly
  // kMaxAnswerBody bytes is still accepted.
  if (received->body.size() + n > kMaxAnswerBody) {
    received->too_large = true;
    return 0;  // curl stops reading at once
  }
  received->body.append(data, n);
  return n;
}

size_t CountHeader(char* data, size_t size, size_t count, void* out) {
  auto* received = static_cast<Received*>(out);
  const size_t n = size * count;
  // A status line starts the block of a new response (an interim 100, say).
  if (n >= 5 && std::string_view(data, 5) == "HTTP/") received->header_bytes = 0;
  received->header_bytes += n;
  if (received->header_bytes > kMaxAnswerHeaders) {
    received->too_large = true;
    return 0;
  }
  return n;
}

// Origin of a URL as redirects are judged: scheme, host and effective port.
std::string OriginOf(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return {};
  const std::string scheme = support::ToLower(url->scheme());
  std::string port(url->port());
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + support::ToLower(url->encoded_host()) + ":" + port;
}

// Headers that say nothing about who is asking; every other header (cookies,
// bearer, CSRF token, anything a caller adds) stays with the first origin.
bool IsNeutralHeader(std::string_view name) {
  return support::EqualFold(name, "Content-Type") || support::EqualFold(name, "Accept") ||
         support::EqualFold(name, "User-Agent");
}

// One request on a worker thread. Cancellation wakes the transfer's own multi
// handle so that it stops at once.
class Transfer {
 public:
  Transfer(HttpClient client, HttpRequest request, HttpDuration limit, OutcomeHandler handler)
      : client_(std::move(client)),
        request_(std::move(request)),
        limit_(limit),
        handler_(std::move(handler)) {
    // Made in the constructor rather than on the worker, so that Cancel has a handle to wake even
    // while the transfer is still queued. PerformHop checks whether it could be made.
    multi_ = curl_multi_init();
  }
  ~Transfer() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  void Cancel() {
    // The flag is set before the wakeup, so a worker roused from its poll sees it.
    // curl_multi_wakeup may be called from another thread, and a wakeup sent before the poll
    // begins makes that poll return at once.
    cancelled_ = true;
    curl_multi_wakeup(multi_);
  }

  Outcome Perform();

  OutcomeHandler& handler() { return handler_; }

 private:
  struct Hop {
    Outcome outcome;
    std::string redirect;  // where a 3xx answer points; empty otherwise
  };
  Hop PerformHop(const std::string& url, const std::string& method, const std::string& body,
                 const HttpHeaders& headers, HttpDuration limit);
  static constexpr int kMaxRedirects = 10;

  support::Error Failure(CURLcode code, const char* detail, long os_errno) const;

  HttpClient client_;
  HttpRequest request_;
  HttpDuration limit_;
  OutcomeHandler handler_;
  CURLM* multi_{nullptr};
  // Written by the cancelling thread and read by the worker. It is never reset, so a cancel that
  // falls between two hops also ends the next one.
  std::atomic<bool> cancelled_{false};
};

// Turns the curl results that callers need to tell apart into portable error codes and leaves the
// rest in the curl category. A failed connect covers more than a refusal, so the socket's errno
// decides there. The message prefers curl's detailed text and falls back to the generic one when
// the buffer is empty; the URL named is the first one, not that of the hop.
support::Error Transfer::Failure(CURLcode code, const char* detail, long os_errno) const {
  std::error_code ec(static_cast<int>(code), curl_category());
  if (code == CURLE_COULDNT_CONNECT && support::platform::IsConnectionRefused(os_errno)) {
    ec = std::make_error_code(std::errc::connection_refused);
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    ec = support::make_error_code(support::Errc::timeout);
  } else if (code == CURLE_ABORTED_BY_CALLBACK && cancelled_) {
    ec = support::make_error_code(support::Errc::canceled);
  }
  std::string text = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
  return support::wrap(
      fmt::format("{} {}", OperationName(request_.method), support::Quote(request_.url)),
      support::Error(text, ec));
}

Outcome Transfer::Perform() {
  // Redirects are followed here rather than by curl, so that each hop's
  // headers can be chosen: credentials never leave the first origin.
  const std::string origin = OriginOf(request_.url);
  // Working copies that change from hop to hop; request_ stays as it was for the error texts.
  std::string url = request_.url;
  std::string method = request_.method;
  std::string body = request_.body;
  HttpHeaders headers = request_.headers;
  // One clock for the whole chain: with a limit of 10 s and 7 s spent on earlier hops, the next
  // hop gets 3 s.
  const auto started = std::chrono::steady_clock::now();
  for (int hop = 0;; ++hop) {
    HttpDuration left{0};
    if (limit_.count() > 0) {
      left = limit_ - (std::chrono::steady_clock::now() - started);
      // Must end here, because PerformHop takes a limit of zero as no limit at all.
      if (left.count() <= 0) {
        return std::unexpected(Failure(CURLE_OPERATION_TIMEDOUT, nullptr, 0));
      }
    }
    Hop done = PerformHop(url, method, body, headers, left);
    // A failure, a final answer and a redirect status without a target all end the chain here.
    if (!done.outcome || done.redirect.empty()) return std::move(done.outcome);
    // hop counts from 0, so ten redirects are followed and the eleventh answer is the last that
    // may arrive; if it redirects again, the chain fails.
    if (hop == kMaxRedirects) {
      return std::unexpected(
          support::wrap(fmt::format("{} {}", OperationName(request_.method), support::Quote(url)),
                        support::Error(fmt::format("stopped after {} redirects", kMaxRedirects))));
    }
    const int status = done.outcome->status;
    // These three statuses turn a POST, say, into a GET without a body, and Content-Type goes with
    // the body it described. 307 and 308 repeat the method and body unchanged.
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      body.clear();
      std::erase_if(headers,
                    [](const auto& h) { return support::EqualFold(h.first, "Content-Type"); });
    }
    url = std::move(done.redirect);
    // Compared with the first origin, not the previous hop. Headers are erased from the working
    // copy, so they do not come back if a later hop returns to the first origin.
    if (OriginOf(url) != origin) {
      std::erase_if(headers, [](const auto& h) { return !IsNeutralHeader(h.first); });
    }
  }
}

// Performs one request without following its redirect. It sets up a fresh easy handle, drives it
// on the transfer's multi handle until it finishes or is cancelled, reads what it needs from the
// handle and frees it, and only then sorts the result into too large, failed, redirect or final
// answer.
Transfer::Hop Transfer::PerformHop(const std::string& url, const std::string& method,
                                   const std::string& body, const HttpHeaders& hop_headers,
                                   HttpDuration limit) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr || multi_ == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    return {std::unexpected(support::Error("http client: cannot create a transfer")), {}};
  }
  // Curl keeps pointers to this buffer and to received, so both must outlive the easy handle; it
  // is cleaned up before this method returns.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Received received;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : hop_headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
  }
  // A header name with no value removes curl's own header of that name, so a larger body is sent
  // without waiting for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  // Curl must not use signals for its timeouts here, as the transfer runs on one of several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CountHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &received);
  // A declared length over the bound fails before any of the body is read.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBody));
  // With following switched off, curl reports the target through CURLINFO_REDIRECT_URL and Perform
  // decides what to send there.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name; checking the chain alone would
  // accept a certificate issued for another host.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddEnvironmentTrust);
  curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, "X25519:P-256:P-384:P-521");
  if (limit.count() > 0) {
    // Rounded up because curl reads 0 as no timeout: 0.2 ms left becomes 1 ms rather than an
    // unlimited wait.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
  if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The explicit size lets the body contain zero bytes. CURLOPT_POSTFIELDS does not copy, so
    // body must stay unchanged until the handle is gone.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  } else if (method != "GET") {
    // Replaces only the method word in the request; it is CURLOPT_POSTFIELDS below that makes curl
    // send a body.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
  }
  if (client_.jar) {
    // This share carries cookies as well as connections, so cookies set by one answer are there
    // for the jar's next request.
    curl_easy_setopt(easy, CURLOPT_SHARE, client_.jar->share());
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on
  } else {
    curl_easy_setopt(easy, CURLOPT_SHARE, ConnectionShare());
  }

  // Proxy as the environment names it; never for loopback destinations.
  auto parsed = boost::urls::parse_uri(url);
  std::string proxy;
  if (parsed && !IsLoopbackHost(std::string(parsed->host()))) {
    proxy = support::ToLower(parsed->scheme()) == "https" ? FirstEnv("HTTPS_PROXY", "https_proxy")
                                                          : FirstEnv("HTTP_PROXY", "http_proxy");
  }
  // An empty string turns proxying off and also keeps curl from looking up proxy variables itself,
  // so it is set even when no proxy was chosen.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  std::string no_proxy = FirstEnv("NO_PROXY", "no_proxy");
  if (!no_proxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());

  curl_multi_add_handle(multi_, easy);
  int running = 1;
  // Each round does what can be done without blocking, then waits up to a second. Socket activity,
  // a curl timer or Cancel ends the wait sooner, so the second is not a delay on cancellation.
  while (running > 0 && !cancelled_) {
    if (curl_multi_perform(multi_, &running) != CURLM_OK) break;
    if (running == 0 || cancelled_) break;
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  // Stands only if curl reports no finished transfer. A request that completed just as it was
  // cancelled keeps its real result, since the message read below overwrites this value.
  CURLcode code = cancelled_ ? CURLE_ABORTED_BY_CALLBACK : CURLE_FAILED_INIT;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  }
  long status = 0;
  long os_errno = 0;
  char* redirect = nullptr;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect);
  // The redirect text belongs to the easy handle, so it is copied before the cleanup below.
  Hop hop{HttpResponse{}, redirect != nullptr ? std::string(redirect) : std::string()};
  // The order matters: the handle leaves the multi handle before it is freed, and the header list
  // goes last because the easy handle refers to it.
  curl_multi_remove_handle(multi_, easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);

  // curl itself refuses a single header line past its own bound as "out of
  // memory"; that too is an answer too large, not a shortage of memory.
  if (received.too_large || code == CURLE_FILESIZE_EXCEEDED || code == CURLE_OUT_OF_MEMORY) {
    hop.outcome = std::unexpected(support::wrap(
        fmt::format("{} {}", OperationName(request_.method), support::Quote(request_.url)),
        support::Error(fmt::format("answer too large (bounds: body {} bytes, headers {} bytes)",
                                   kMaxAnswerBody, kMaxAnswerHeaders),
                       std::make_error_code(std::errc::value_too_large))));
    return hop;
  }
  if (code != CURLE_OK) {
    hop.outcome = std::unexpected(Failure(code, error_buffer, os_errno));
    return hop;
  }
  const bool redirects =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  // Curl can name a target for other 3xx answers too, such as a 300 with a Location; clearing it
  // hands that answer to the caller as final.
  if (!redirects) hop.redirect.clear();
  hop.outcome = HttpResponse{static_cast<int>(status), std::move(received.body)};
  return hop;
}

// The worker pool of one io_context, with the transfers it runs.
class HttpService final : public asio::execution_context::service {
 public:
  using key_type = HttpService;
  // Asio finds the service by this id, which gives each execution context one HttpService, made on
  // first use.
  static inline asio::execution_context::id id;

  explicit HttpService(asio::execution_context& context)
      : asio::execution_context::service(context), pool_(kWorkers) {
    // Runs before any Transfer is built, because Do obtains the service first and a Transfer's
    // constructor already calls curl.
    GlobalInit();
  }

  // Registers the transfer, ties the caller's cancellation to it and queues it. The worker runs it
  // to the end, takes it off the list and posts the handler with the outcome to io_executor.
  void Start(std::shared_ptr<Transfer> transfer, asio::any_io_executor io_executor) {
    {
      std::lock_guard lock(mutex_);
      if (shutting_down_) return;  // the handler dies with the transfer
      active_.push_back(transfer);
    }
    // A cancelled caller (a poller at the end of a run) stops the transfer
    // at once; it then completes with Errc::canceled.
    auto slot = asio::get_associated_cancellation_slot(transfer->handler());
    if (slot.is_connected()) {
      // A weak pointer, so that the slot does not keep a finished transfer alive; a signal that
      // comes too late finds nothing to cancel.
      slot.assign([weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
        if (auto alive = weak.lock()) alive->Cancel();
      });
    }
    asio::post(pool_, [this, transfer, io_executor] {
      Outcome outcome = transfer->Perform();
      std::lock_guard lock(mutex_);
      active_.remove(transfer);
      // During shutdown the handler stays inside the transfer. shutdown copied the list under this
      // same mutex, so its copy still owns the transfer after the removal above and destroys the
      // handler on its own thread.
      if (shutting_down_) return;
      auto handler = std::move(transfer->handler());
      // The awaiting coroutine runs on io_executor.
      asio::post(io_executor,
                 [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                   // Cleared before the handler runs, so that the slot no longer points at this
                   // exchange when the coroutine goes on to its next operation.
                   asio::get_associated_cancellation_slot(handler).clear();
                   std::move(handler)(std::move(outcome));
                 });
    });
  }

 private:
  // At most four exchanges run at once; further ones wait in the pool's queue. Their time limit
  // starts in Perform, so waiting does not use it up.
  static constexpr std::size_t kWorkers = 4;

  void shutdown() override {
    std::list<std::shared_ptr<Transfer>> active;
    {
      std::lock_guard lock(mutex_);
      shutting_down_ = true;
      for (auto& t : active_) t->Cancel();
      active = active_;
    }
    // Joined without holding mutex_, which each worker takes once more when its transfer ends;
    // holding it would deadlock. Queued transfers still run, but their flag is set, so they return
    // without sending anything.
    pool_.join();
    // Waiting coroutines are destroyed here, on the thread that shuts the
    // context down, not on a worker.
    active.clear();
  }

  asio::thread_pool pool_;
  std::mutex mutex_;
  bool shutting_down_{false};
  std::list<std::shared_ptr<Transfer>> active_;
};

// A cookie path matches itself and whatever lies below it: "/api" covers "/api" and "/api/x" but
// not "/apix". Past the first two tests the request path is strictly longer than the cookie path,
// so the index in the last one is in range.
bool PathMatches(std::string_view cookie_path, std::string_view request_path) {
  if (cookie_path == request_path) return true;
  if (request_path.rfind(cookie_path, 0) != 0) return false;
  return (!cookie_path.empty() && cookie_path.back() == '/') ||
         request_path[cookie_path.size()] == '/';
}

// Empty fields are kept, so a cookie with an empty value still yields its seventh field. The views
// point into line and are valid only as long as its text is.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

}  // namespace

// std::error_code compares categories by address, so there must be a single object for the whole
// process.
const std::error_category& curl_category() noexcept {
  static const CurlCategory category;
  return category;
}

const std::error_category& http_status_category() noexcept {
  static const HttpStatusCategory category;
  return category;
}

std::error_code http_status_code(int status) noexcept { return {status, http_status_category()}; }

// Makes the verb that opens the error texts: "GET" becomes "Get". The empty case returns early
// because out[0] is written below.
std::string OperationName(std::string_view method) {
  if (method.empty()) return "";
  std::string out = support::ToLower(method);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

namespace detail {

CurlShare::CurlShare(std::initializer_list<curl_lock_data> shared) {
  GlobalInit();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::Unlock);
  // The lock callbacks get this address back, so the object must stay where it was constructed.
  // They are installed before any data is shared.
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  for (curl_lock_data data : shared) curl_share_setopt(share_, CURLSHOPT_SHARE, data);
}

CurlShare::~CurlShare() { curl_share_cleanup(share_); }

// One lock per kind of data, so work on cookies does not hold up work on connections. The access
// mode is ignored: a reader locks as exclusively as a writer.
void CurlShare::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CurlShare*>(self)->locks_[data].lock();
}

void CurlShare::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CurlShare*>(self)->locks_[data].unlock();
}

}  // namespace detail

// Handles live for one request each; the shared cache keeps their
// connections for the next one (the lifecycle poll's, say).
CookieJar::CookieJar() : share_({CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_CONNECT}) {}

// Tests one tab-separated line of curl's cookie list against a request. The fields used are
// domain, subdomain flag, path, secure flag, expiry, name and value, in that order. out and
// path_len are written only on a match.
bool CookieLineMatches(std::string_view line, std::string_view host, std::string_view path,
                       bool https, int64_t now_unix, Cookie& out, std::size_t& path_len) {
  auto f = SplitTabs(line);
  if (f.size() < 7) return false;
  std::string domain(f[0]);
  constexpr std::string_view kHttpOnly = "#HttpOnly_";
  if (domain.rfind(kHttpOnly, 0) == 0) domain.erase(0, kHttpOnly.size());
  const bool include_subdomains = f[1] == "TRUE";
  if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  domain = support::ToLower(domain);
  const std::string h = support::ToLower(host);
  bool domain_ok = h == domain;
  // The host must end in the domain at a label boundary. For "example.org", "a.example.org" passes
  // because index 13 - 11 - 1 = 1 holds a dot, while "badexample.org" has a "d" at index 2 and
  // fails.
  if (!domain_ok && include_subdomains && h.size() > domain.size()) {
    domain_ok = h.compare(h.size() - domain.size(), domain.size(), domain) == 0 &&
                h[h.size() - domain.size() - 1] == '.';
  }
  if (!domain_ok) return false;
  if (!PathMatches(f[2], path)) return false;
  if (f[3] == "TRUE" && !https) return false;
  int64_t expires = 0;
  try {
    expires = std::stoll(std::string(f[4]));
  } catch (...) {
    return false;
  }
  // Zero marks a session cookie, which has no expiry; a cookie expiring in this very second is
  // already gone.
  if (expires != 0 && expires <= now_unix) return false;
  out.name = std::string(f[5]);
  out.value = std::string(f[6]);
  path_len = f[2].size();
  return true;
}

// Lists the cookies the jar would send to a URL. A temporary handle attached to the share exports
// them all as text lines, which are then filtered by CookieLineMatches. A URL that does not parse
// gives an empty list.
std::vector<Cookie> CookieJar::CookiesFor(std::string_view url_text) const {
  auto url = boost::urls::parse_uri(url_text);
  if (!url) return {};
  std::string host(url->host_name().empty() ? url->encoded_host() : url->host_name());
  // The cookie list has IPv6 hosts without brackets, so the bare address is taken here.
  if (url->host_type() == boost::urls::host_type::ipv6) host = std::string(url->host_address());
  std::string path(url->path());
  if (path.empty()) path = "/";
  const bool https = support::ToLower(url->scheme()) == "https";

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return {};
  curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  curl_slist* list = nullptr;
  curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list);
  struct Match {
    Cookie cookie;
    std::size_t path_len;
  };
  std::vector<Match> matches;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (curl_slist* item = list; item != nullptr; item = item->next) {
    Match m;
    if (CookieLineMatches(item->data, host, path, https, now, m.cookie, m.path_len)) {
      matches.push_back(std::move(m));
    }
  }
  // Curl allocates the exported list for the caller, who has to free it; the matches hold copies
  // by now.
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  // Longer paths come first, the order servers expect for cookies of the same name; the stable
  // sort keeps curl's order among equal lengths.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.path_len > b.path_len; });
  std::vector<Cookie> cookies;
  for (auto& m : matches) cookies.push_back(std::move(m.cookie));
  return cookies;
}

asio::awaitable<support::Result<HttpResponse>> Do(HttpClient client, HttpRequest request,
                                                  HttpDuration deadline) {
  HttpDuration limit = client.timeout;
  // The shorter of the two limits wins, and a value of zero or less means none: a timeout of 30 s
  // with a deadline of 5 s gives 5 s, and so does no timeout with that deadline.
  if (deadline.count() > 0 && (limit.count() <= 0 || deadline < limit)) limit = deadline;
  auto executor = co_await asio::this_coro::executor;
  auto& service = asio::use_service<HttpService>(asio::query(executor, asio::execution::context));
  // Named locals only: g++ 12 mishandles class temporaries inside co_await.
  auto initiation = [&service, executor, limit](OutcomeHandler handler, HttpClient c,
                                                HttpRequest req) {
    auto transfer =
        std::make_shared<Transfer>(std::move(c), std::move(req), limit, std::move(handler));
    service.Start(std::move(transfer), executor);
  };
  // Suspends the coroutine and passes its completion handler to initiation. The client and request
  // are moved along, so the transfer owns what it uses on the worker thread.
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      std::move(initiation), asio::use_awaitable, std::move(client), std::move(request));
  Outcome outcome = co_await std::move(operation);
  co_return outcome;
}

}  // namespace quorvantis::net
