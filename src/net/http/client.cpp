#include "net/http/client.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "net/http/curl_api.h"
#include "net/http/tls_pin.h"
#include "net/http/unix_bridge.h"

namespace tarvik::net::http {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

struct Transfer {
  const base::Context* ctx = nullptr;
  const Request* req = nullptr;
  CURL* handle = nullptr;
  std::optional<base::Error> upload_error;
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
  bool body_started = false;
  std::size_t header_bytes = 0;
  std::size_t max_header = 0;
  // The final reply's header block has ended (a 1xx block does not count).
  bool headers_done = false;
  bool headers_too_large = false;
};

// Room for `need` bytes without ever holding more than `cap`: doubling
// while that stays within half the cap, then the cap itself, so a reply at
// the cap peaks at one and a half times it while the last copy is made.
void growFor(std::string& body, std::size_t need, std::size_t cap) {
  if (need <= body.capacity()) return;
  std::size_t next = std::max(need, body.capacity() * 2);
  body.reserve(next > cap / 2 ? cap : next);
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::size_t n = size * count;
  if (!t->body_started) {
    t->body_started = true;
    // A declared length settles the size at once: over the cap the call
    // fails before reading on, within it the buffer is made to fit.
    curl_off_t declared = -1;
    if (curl().easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared > 0) {
      if (static_cast<std::uint64_t>(declared) > t->max_body) {
        t->too_large = true;
        return 0;
      }
      t->body.reserve(static_cast<std::size_t>(declared));
    }
  }
  if (n > t->max_body - t->body.size()) {
    t->too_large = true;
    return 0;
  }
  growFor(t->body, t->body.size() + n, t->max_body);
  t->body.append(data, n);
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::size_t n = size * count;
  t->header_bytes += n;
  if (t->header_bytes > t->max_header) {
    t->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    t->headers_done = status >= 200 || status == 0;
  }
  return n;
}

std::size_t onUpload(char* buf, std::size_t size, std::size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  auto n = t->req->upload(buf, size * count);
  if (!n) {
    t->upload_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(arg)->ctx->done() ? 1 : 0;
}

// "Get", "Post": the method as Go's client names it in errors.
std::string opName(std::string_view method) {
  std::string op;
  for (std::size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    op.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return op;
}

base::Error callError(const Request& req, const base::Error& cause) {
  return base::wrap(opName(req.method) + " \"" + req.url + "\"", cause);
}

// Whether a call that got no byte of reply failed because the peer closed
// or reset the connection.
bool closedEarly(CURLcode code, CURL* handle, const PinState& pin) {
  long os_errno = 0;
  curl().easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
  bool reset = os_errno == ECONNRESET || os_errno == EPIPE;
  switch (code) {
    case CURLE_GOT_NOTHING:
      return true;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return reset || os_errno == 0;
    case CURLE_SSL_CONNECT_ERROR:
      return reset || pin.closed_in_handshake;
    default:
      return false;
  }
}

base::Error causeOf(CURLcode code, const char* errbuf, const Transfer& t, const PinState& pin,
                    const base::Context& ctx) {
  if (pin.refused) return *pin.refused;
  if (t.upload_error) return *t.upload_error;
  if (code == CURLE_ABORTED_BY_CALLBACK && ctx.err()) return *ctx.err();
  if (code == CURLE_OPERATION_TIMEDOUT) return base::ErrDeadlineExceeded;
  if (t.headers_too_large) return base::Error("http: reply headers too large");
  // libcurl holds one header line whole and reports a line past its own
  // limit (100 KiB) as running out of memory.
  if (code == CURLE_OUT_OF_MEMORY && !t.headers_done) {
    return base::Error("http: reply headers too large");
  }
  if (t.too_large) return base::Error("http: reply body too large");
  base::Error e(errbuf[0] != '\0' ? errbuf : curl().easy_strerror(code));
  if (t.header_bytes == 0 && closedEarly(code, t.handle, pin)) e.alsoIs(ErrClosedBeforeReply);
  if (code == CURLE_COULDNT_CONNECT) e.alsoIs(ErrCouldNotConnect);
  return e;
}

bool setOptions(CURL* c, const Request& req, Transfer& t, curl_slist* headers, char* errbuf,
                std::chrono::milliseconds limit) {
  bool ok = setopt(c, CURLOPT_URL, req.url.c_str()) == CURLE_OK &&
            setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            // Environment proxies must never see agent traffic.
            setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
            setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK &&
            setopt(c, CURLOPT_TCP_NODELAY, 1L) == CURLE_OK &&
            setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
            setopt(c, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
            setopt(c, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
            setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            setopt(c, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK &&
            setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
            setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK &&
            setopt(c, CURLOPT_XFERINFODATA, &t) == CURLE_OK;
  if (req.upload) {
    ok = ok && setopt(c, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
         setopt(c, CURLOPT_READFUNCTION, onUpload) == CURLE_OK &&
         setopt(c, CURLOPT_READDATA, &t) == CURLE_OK &&
         setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.upload_size)) == CURLE_OK;
  }
  if (req.method == "HEAD") {
    ok = ok && setopt(c, CURLOPT_NOBODY, 1L) == CURLE_OK;
  } else if (req.method == "GET") {
    ok = ok && setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else {
    if (!req.body.empty()) {
      ok = ok &&
           setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size())) ==
               CURLE_OK &&
           setopt(c, CURLOPT_POSTFIELDS, req.body.data()) == CURLE_OK;
    }
    ok = ok && setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str()) == CURLE_OK;
  }
  if (limit.count() > 0) {
    ok = ok && setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())) == CURLE_OK;
  }
  return ok;
}

std::chrono::milliseconds effectiveLimit(const base::Context& ctx, std::chrono::milliseconds own) {
  auto left = ctx.remaining();
  if (!left) return own;
  // At least 1 ms: 0 would mean "no limit" to libcurl.
  auto ctx_ms = std::max(std::chrono::milliseconds(1),
                         std::chrono::duration_cast<std::chrono::milliseconds>(*left));
  return own.count() > 0 ? std::min(own, ctx_ms) : ctx_ms;
}

}  // namespace

namespace {

// One call on `curl`, whose options are set afresh; its connection cache is
// whatever the handle holds. `pin` (null: the usual checks) pins the
// HTTPS connections the call opens; it must live as long as they may
// handshake, which for a kept connection is the handle's life.
base::Result<Response> performOn(CURL* handle, const base::Context& ctx, const Request& req,
                                 PinState* pin) {
  if (auto e = ctx.err()) return base::fail(callError(req, *e));
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto lines = req.headers;
  // libcurl would otherwise hold a larger body back for a "100 Continue"
  // that not every server sends.
  if (!req.body.empty()) lines.emplace_back("Expect", "");
  for (const auto& [name, value] : lines) {
    std::string line = value.empty() ? name + ":" : name + ": " + value;
    curl_slist* next = curl().slist_append(headers.get(), line.c_str());
    if (next == nullptr) return base::fail(callError(req, base::Error("http: out of memory")));
    headers.release();
    headers.reset(next);
  }

  Transfer t{.ctx = &ctx,
             .req = &req,
             .handle = handle,
             .upload_error = {},
             .body = {},
             .max_body = req.max_body,
             .too_large = false,
             .body_started = false,
             .header_bytes = 0,
             .max_header = req.max_header,
             .headers_done = false,
             .headers_too_large = false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (!setOptions(handle, req, t, headers.get(), errbuf, effectiveLimit(ctx, req.timeout))) {
    return base::fail(callError(req, base::Error("http: libcurl rejected the request options")));
  }
  PinState no_pin;
  if (pin == nullptr) {
    pin = &no_pin;
  } else {
    pin->refused.reset();
    pin->closed_in_handshake = false;
    pin->hello_tag = req.hello_tag;
    if (auto st = installPin(handle, pin); !st) return base::fail(callError(req, st.error()));
  }

  // Declared after the handle's options but destroyed before the handle, so
  // the bridge outlives every use libcurl makes of the socket path.
  std::unique_ptr<UnixBridge> bridge;
  if (req.dial) {
    auto stream = req.dial(ctx);
    if (!stream) return base::fail(callError(req, stream.error()));
    auto started = UnixBridge::start(ctx, std::move(*stream));
    if (!started) return base::fail(callError(req, started.error()));
    bridge = std::move(*started);
    if (setopt(handle, CURLOPT_UNIX_SOCKET_PATH, bridge->socketPath().c_str()) != CURLE_OK) {
      return base::fail(callError(req, base::Error("http: libcurl cannot use a unix socket")));
    }
  }

  CURLcode code = curl().easy_perform(handle);
  long status = 0;
  curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  Response resp{.status = static_cast<int>(status), .body = std::move(t.body), .body_error = {}};
  if (code == CURLE_OK) return resp;
  base::Error err = callError(req, causeOf(code, errbuf, t, *pin, ctx));
  if (status <= 0 || !t.headers_done) return base::fail(std::move(err));
  resp.body_error = std::move(err);
  return resp;
}

}  // namespace

base::Result<Response> perform(const base::Context& ctx, const Request& req) {
  if (auto st = loadCurl(); !st) return base::fail(callError(req, st.error()));
  if (auto e = ctx.err()) return base::fail(callError(req, *e));
  std::unique_ptr<CURL, CurlDeleter> handle(curl().easy_init());
  if (!handle) return base::fail(callError(req, base::Error("http: libcurl handle unavailable")));
  if (!req.verify_peer) return performOn(handle.get(), ctx, req, nullptr);
  PinState pin{.verify = &req.verify_peer, .refused = std::nullopt, .closed_in_handshake = false};
  return performOn(handle.get(), ctx, req, &pin);
}

struct Session::Handle {
  // The pin outlives the handle's connections, whose handshakes may use it.
  PinState pin;
  std::unique_ptr<CURL, CurlDeleter> curl;
};

Session::Session() = default;
Session::Session(PeerVerifier verify_peer) : verify_peer_(std::move(verify_peer)) {}
Session::~Session() = default;

base::Result<Response> Session::perform(const base::Context& ctx, const Request& req) {
  if (req.verify_peer || req.dial) {
    return base::fail(
        callError(req, base::Error("http: a session takes no pinned or dialled calls")));
  }
  if (auto st = loadCurl(); !st) return base::fail(callError(req, st.error()));
  std::lock_guard lock(mu_);
  if (!handle_) {
    handle_ = std::make_unique<Handle>();
    handle_->curl.reset(curl().easy_init());
  }
  if (!handle_->curl) {
    handle_.reset();
    return base::fail(callError(req, base::Error("http: libcurl handle unavailable")));
  }
  // A reset clears the options and keeps the connection cache; the one
  // after the call also drops the pointers into this call's state.
  curl().easy_reset(handle_->curl.get());
  handle_->pin.verify = verify_peer_ ? &verify_peer_ : nullptr;
  auto resp = performOn(handle_->curl.get(), ctx, req,
                        handle_->pin.verify != nullptr ? &handle_->pin : nullptr);
  curl().easy_reset(handle_->curl.get());
  return resp;
}

std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace tarvik::net::http
