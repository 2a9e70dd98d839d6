// The HTTP server, on libmicrohttpd with a thread per connection: a stream client's
// thread waits on its own queue, so one stalled client holds up nobody else.
#include "server.h"

#include "page.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <strings.h>

namespace serve {

using Clock = std::chrono::steady_clock;

namespace {

// Connections are cheap threads with small stacks: what limits clients is the stream
// slots and the header deadline, not this.
constexpr int kMaxConnections = 512;
constexpr size_t kThreadStack = 512 * 1024;
constexpr unsigned kIdleSeconds = 30;
// A stream client that reads nothing for this long is let go, and its slot with it.
constexpr unsigned kStreamStallSeconds = 15;
// Bounds how long Post holds its connection for the main thread's answer.
constexpr auto kChangeWait = std::chrono::seconds(10);
constexpr auto kSnapshotWait = std::chrono::milliseconds(2000);
constexpr size_t kStreamBlock = 64 * 1024;
constexpr size_t kStreamSendBuffer = 128 * 1024;
// Used in the stream's Content-Type and again in front of each part; the two must match for a
// browser to find the parts.
constexpr const char kBoundary[] = "capvoxframe";

std::string Hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // High half first, two digits a byte: 0x4f gives "4f".
  for (size_t i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

std::string MakeToken() {
  uint8_t bytes[16];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from where
  // it got to. A real failure throws out of Server's constructor, since without a token no change
  // could be told from a stranger's.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for the page's token: " + std::string(std::strerror(errno)));
    }
    got += size_t(n);
  }
  return Hex(bytes, sizeof bytes);
}

// Compares in time independent of where the texts differ.
bool SameSecret(const char* given, const std::string& secret) {
  // A missing header is refused before strlen could read it. Leaving early on the length gives
  // away nothing of the text: a token is always 32 digits.
  if (!given || std::strlen(given) != secret.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in diff and the loop has no early exit; a return at the first mismatch
  // would show in the timing how much of a guess was right.
  for (size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%2Fb+c" becomes "a/b c". A '%' without two hex digits after it, as in "%zz" or a final "%4",
// is kept as it stands rather than refused.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && FromHex(s[i + 1]) >= 0 && FromHex(s[i + 2]) >= 0) {
      out += char(FromHex(s[i + 1]) * 16 + FromHex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An application/x-www-form-urlencoded body.
std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> args;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const size_t eq = pair.find('=');
    // Split first and unescaped after, so an escaped '&' or '=' stays inside its value.
    // "name=x&flag" gives name "x" and flag ""; a repeated name keeps its last value.
    args[Unescape(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return args;
}

bool IsIpLiteral(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  // inet_pton reads numeric addresses only and never asks a name server, so a host name gives
  // false.
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The host part of a Host header ("name", "name:port", "[v6]:port").
std::string HostPart(const std::string& value) {
  if (!value.empty() && value[0] == '[') {
    const size_t close = value.find(']');
    // "[::1]:8080" gives "::1". A bracket that is never closed gives an empty host, which is not
    // an IP address or localhost.
    return close == std::string::npos ? std::string() : value.substr(1, close - 1);
  }
  return value.substr(0, value.find(':'));
}

enum MHD_Result Send(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                     const std::map<std::string, std::string>& headers = {}) {
  MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", type);
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  for (const auto& [k, v] : headers) MHD_add_response_header(r, k.c_str(), v.c_str());
  const enum MHD_Result ok = MHD_queue_response(c, status, r);
  // Gives up this function's reference; a queued response is kept alive by the connection until it
  // is sent.
  MHD_destroy_response(r);
  return ok;
}

enum MHD_Result Text(MHD_Connection* c, unsigned status, const std::string& message) {
  return Send(c, status, message + "\n", "text/plain; charset=utf-8");
}

enum MHD_Result Json(MHD_Connection* c, unsigned status, const std::string& json) {
  return Send(c, status, json, "application/json");
}

enum MHD_Result Error(MHD_Connection* c, unsigned status, const std::string& message) {
  // The message may quote what the client sent, so it goes through JsonString to keep the object
  // well formed.
  return Json(c, status, "{\"error\":" + JsonString(message) + "}");
}

// One stream client: the part being written and where in it. Each part is closed by
// the boundary right after its frame, so a browser shows a frame as soon as it has it
// rather than when the next one comes.
struct StreamState {
  Frames* frames;
  std::shared_ptr<ClientQueue> queue;
  int fd = -1;
  JpegPtr frame;
  std::string head;
  size_t offset = 0;  // in head + frame + tail
  bool started = false;
};

const std::string kPartTail = std::string("\r\n--") + kBoundary + "\r\n";

// Whether the client has gone: it closed its end, or the connection failed. (One that
// only stops sending, keeping its end open to read, is taken as gone too: browsers and
// players never do that while they watch.)
bool PeerGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

ssize_t StreamRead(void* cls, uint64_t, char* buf, size_t max) {
  auto* s = static_cast<StreamState*>(cls);
  if (!s->frame) {
    // Thread per connection: waiting here holds up only this client. While no frame
    // comes (a camera stalled) a client that leaves is noticed, and its slot freed.
    while (!(s->frame = s->queue->pop(std::chrono::milliseconds(100)))) {
      if (s->queue->closed()) return MHD_CONTENT_READER_END_OF_STREAM;
      if (PeerGone(s->fd)) return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    s->head = s->started ? std::string() : std::string("--") + kBoundary + "\r\n";
    s->head += "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(s->frame->bytes.size()) + "\r\n\r\n";
    s->started = true;
    s->offset = 0;
  }
  const size_t head = s->head.size(), body = s->frame->bytes.size(), total = head + body + kPartTail.size();
  size_t n = 0;
  while (n < max && s->offset < total) {
    size_t take;
    if (s->offset < head) {
      take = std::min(max - n, head - s->offset);
      std::memcpy(buf + n, s->head.data() + s->offset, take);
    } else if (s->offset < head + body) {
      take = std::min(max - n, head + body - s->offset);
      std::memcpy(buf + n, s->frame->bytes.data() + (s->offset - head), take);
    } else {
      take = std::min(max - n, total - s->offset);
      std::memcpy(buf + n, kPartTail.data() + (s->offset - head - body), take);
    }
    n += take;
    s->offset += take;
  }
  if (s->offset == total) s->frame.reset();
  return ssize_t(n);
}

// Runs when the response is destroyed, however the stream ended. Without the unsubscribe, the
// client's place would stay taken and count against max_clients.
void StreamFree(void* cls) {
  auto* s = static_cast<StreamState*>(cls);
  s->frames->unsubscribe(s->queue);
  delete s;
}

}  // namespace

// Lives from the first Handle call of a request to Completed, carried between the calls in
// *con_cls.
struct Server::Request {
  bool post = false;
  std::string body;
};

namespace {

const char* Header(MHD_Connection* c, const char* name) {
  return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

size_t CountHeader(MHD_Connection* c, const char* name) {
  struct Count {
    const char* name;
    size_t n = 0;
  } count{name};
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, enum MHD_ValueKind, const char* key, const char*) {
        auto* k = static_cast<Count*>(cls);
        if (key && strcasecmp(key, k->name) == 0) ++k->n;
        return MHD_YES;
      },
      &count);
  return count.n;
}

// Another site's page may send a POST here but never with the token, which only this
// server's own page carries; and its Origin names that other site.
bool SameOrigin(MHD_Connection* c) {
  const char* host = Header(c, "Host");
  if (!host) return false;
  const std::string self = std::string("http://") + host;
  if (const char* origin = Header(c, "Origin")) return strcasecmp(origin, self.c_str()) == 0;
  if (const char* site = Header(c, "Sec-Fetch-Site"); site && std::strcmp(site, "same-origin") != 0) return false;
  if (const char* referer = Header(c, "Referer"))
    return strncasecmp(referer, (self + "/").c_str(), self.size() + 1) == 0;
  return true;  // not a browser: it has the token all the same
}

// Whether a request without a page's key plainly comes from another site's page: a
// browser says where a request comes from (on secure origins), a referer may, and a
// picture element asks for images, where a player or a person's address bar do not.
bool OtherSitesPage(MHD_Connection* c) {
  const char* host = Header(c, "Host");
  const std::string self = std::string("http://") + (host ? host : "");
  if (const char* site = Header(c, "Sec-Fetch-Site"); site && std::strcmp(site, "same-origin") != 0 &&
                                                       std::strcmp(site, "none") != 0)
    return true;
  if (const char* origin = Header(c, "Origin"); origin && strcasecmp(origin, self.c_str()) != 0) return true;
  if (const char* referer = Header(c, "Referer");
      referer && strncasecmp(referer, (self + "/").c_str(), self.size() + 1) != 0)
    return true;
  if (const char* accept = Header(c, "Accept"); accept && strncasecmp(accept, "image/", 6) == 0) return true;
  return false;
}

enum MHD_Result ServeStream(Server& server, MHD_Connection* c) {
  const char* key = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "key");
  if (key && !server.StreamKeyKnown(key))
    return Text(c, MHD_HTTP_FORBIDDEN,
                "this page's picture key is from an earlier run of capvox-serve; load the page again");
  if (!key && OtherSitesPage(c))
    return Text(c, MHD_HTTP_FORBIDDEN, "the picture is shown only on capvox-serve's own page");
  auto q = server.Subscribe(key ? key : "");
  if (!q)
    return Text(c, MHD_HTTP_SERVICE_UNAVAILABLE,
                "capvox-serve streams to at most " + std::to_string(server.frames().max_clients()) +
                    " clients at once, and that many are watching; close one and try again");
  int fd = -1;
  // A small send buffer: a client that stops reading falls behind by a few frames in
  // the kernel rather than by seconds, and its queue starts dropping. Keep-alive
  // probes find a client that vanished without closing while the camera is stalled.
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    fd = info->connect_fd;
    const int size = int(kStreamSendBuffer), on = 1, idle = 10, interval = 5, count = 3;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  }
  MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, kStreamStallSeconds);
  auto* s = new StreamState{&server.frames(), q, fd, nullptr, {}, 0, false};
  MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, StreamRead, s, StreamFree);
  if (!r) {
    StreamFree(s);
    return MHD_NO;
  }
  MHD_add_response_header(r, "Content-Type", (std::string("multipart/x-mixed-replace; boundary=") + kBoundary).c_str());
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  // Another site's page that embeds the stream anyway gets nothing it may show, and
  // its browser drops the connection.
  MHD_add_response_header(r, "Cross-Origin-Resource-Policy", "same-origin");
  MHD_add_response_header(r, "X-Frame-Options", "DENY");
  MHD_add_response_header(r, "Content-Security-Policy", "frame-ancestors 'none'");
  const enum MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ok;
}

enum MHD_Result Download(Server& server, MHD_Connection* c, const std::string& name) {
  // The name is only looked up among the recordings the hub was told of, and the path opened is
  // the one stored there, so text from the URL never becomes a file path.
  const auto path = server.hub().recording(name);
  if (!path) return Text(c, MHD_HTTP_NOT_FOUND, "no recording named " + name);
  const int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    // open may have worked and fstat failed, and then the descriptor is still ours to close.
    if (fd >= 0) close(fd);
    return Text(c, MHD_HTTP_GONE, "the recording " + name + " is no longer there");
  }
  // On success the response owns fd and closes it when destroyed, so it is closed by hand only
  // when this fails.
  MHD_Response* r = MHD_create_response_from_fd(size_t(st.st_size), fd);
  if (!r) {
    close(fd);
    return MHD_NO;
  }
  MHD_add_response_header(r, "Content-Type", "video/quicktime");
  // The name is the server's own: letters, digits, '-' and '.'.
  MHD_add_response_header(r, "Content-Disposition", ("attachment; filename=\"" + name + "\"").c_str());
  const enum MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ok;
}

enum MHD_Result Get(Server& server, MHD_Connection* c, const std::string& url) {
  static const std::map<std::string, std::string> kPageHeaders = {
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "same-origin"}};
  if (url == "/")
    return Send(c, MHD_HTTP_OK, Page(server.token(), server.NewStreamKey(), server.run()), "text/html; charset=utf-8",
                kPageHeaders);
  if (url == "/app.js") return Send(c, MHD_HTTP_OK, kScript, "text/javascript; charset=utf-8");
  if (url == "/app.css") return Send(c, MHD_HTTP_OK, kStyle, "text/css; charset=utf-8");
  if (url == "/favicon.ico") return Send(c, MHD_HTTP_NO_CONTENT, "", "image/x-icon");
  if (url == "/state.json") return Json(c, MHD_HTTP_OK, server.hub().state());
  if (url == "/stream.mjpeg") return ServeStream(server, c);
  if (url == "/snapshot.jpg") {
    JpegPtr f = server.frames().snapshot(kSnapshotWait);
    if (!f) return Text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "no frame has arrived from the camera yet");
    return Send(c, MHD_HTTP_OK, std::string(f->bytes.begin(), f->bytes.end()), "image/jpeg");
  }
  if (url.rfind("/recordings/", 0) == 0) return Download(server, c, url.substr(12));
  return Text(c, MHD_HTTP_NOT_FOUND, "nothing at " + url);
}

enum MHD_Result Post(Server& server, MHD_Connection* c, const std::string& url, const std::string& body) {
  // IsPostPath has already limited the URL, so "/record" gives "record" and only known actions
  // reach the hub.
  const std::string action = url.substr(1);
  auto future = server.hub().ask(action, ParseForm(body));
  if (!future)
    return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE,
                 server.hub().closed() ? "capvox-serve is stopping" : "too many changes waiting; try again");
  // Waits in this connection's own thread. After a timeout the change is not withdrawn: the main
  // thread may still carry it out, and its reply then goes unread.
  if (future->wait_for(kChangeWait) != std::future_status::ready)
    return Error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the camera did not answer in time");
  const Reply r = future->get();
  return Json(c, unsigned(r.status), r.json);
}

bool IsPostPath(const std::string& url) {
  // These paths, without the slash, are the hub's actions. One left out here would be treated as a
  // page to fetch, and a POST to it refused.
  return url == "/record" || url == "/stop" || url == "/device" || url == "/input" || url == "/control";
}

enum MHD_Result Handle(void* cls, MHD_Connection* c, const char* url_c, const char* method, const char*,
                       const char* upload, size_t* upload_size, void** con_cls) {
  Server& server = *static_cast<Server*>(cls);
  const std::string url = url_c ? url_c : "";
  auto* req = static_cast<Server::Request*>(*con_cls);
  if (!req) {
    // First call: the headers are in. Refusals go out now, before any body is read.
    if (MHD_get_connection_values(c, MHD_HEADER_KIND, nullptr, nullptr) > kMaxHeaders)
      return Text(c, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                  "at most " + std::to_string(kMaxHeaders) + " header fields, please");
    if (!Header(c, "Host")) return Text(c, MHD_HTTP_BAD_REQUEST, "the request names no Host");
    if (!server.HostAllowed(Header(c, "Host")))
      return Text(c, MHD_HTTP_MISDIRECTED_REQUEST,
                  "capvox-serve answers requests for its address only; open it by its IP address or as localhost");
    // Two lengths could frame the body two ways, one for this server and another for
    // a proxy in front of it.
    if (CountHeader(c, "Content-Length") > 1)
      return Text(c, MHD_HTTP_BAD_REQUEST, "the request gives Content-Length more than once");
    if (const char* length = Header(c, "Content-Length")) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(length, &end, 10);
      if (errno == EINVAL || end == length || *end)
        return Text(c, MHD_HTTP_BAD_REQUEST, "Content-Length is not a number");
      if (errno || n > kMaxBody)
        return Text(c, MHD_HTTP_CONTENT_TOO_LARGE,
                    "a request body may hold at most " + std::to_string(kMaxBody) + " bytes");
    }
    const bool post = std::strcmp(method, "POST") == 0;
    const bool get = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
    if (IsPostPath(url) && !post)
      return Send(c, MHD_HTTP_METHOD_NOT_ALLOWED, "use POST\n", "text/plain", {{"Allow", "POST"}});
    if (!IsPostPath(url) && !get)
      return Send(c, MHD_HTTP_METHOD_NOT_ALLOWED, "use GET\n", "text/plain", {{"Allow", "GET, HEAD"}});
    if (post) {
      if (!SameSecret(Header(c, "X-Capvox-Token"), server.token()))
        return Error(c, MHD_HTTP_FORBIDDEN,
                     "this change needs the token of the page capvox-serve serves now; load the page again");
      if (!SameOrigin(c)) return Error(c, MHD_HTTP_FORBIDDEN, "changes are taken only from capvox-serve's own page");
    }
    req = new Server::Request{post, {}};
    *con_cls = req;
    if (!post) server.RequestIn(c);
    // Answers wait for the end of the request (a GET's is here at once): one queued
    // before it would end the connection after it, where the page keeps it for the next.
    return MHD_YES;
  }
  if (*upload_size > 0) {
    // A body without a length (chunked) that grows past the bound ends the connection.
    if (req->body.size() + *upload_size > kMaxBody) return MHD_NO;
    req->body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  if (!req->post) return Get(server, c, url);
  server.RequestIn(c);
  return Post(server, c, url, req->body);
}

void Completed(void* cls, MHD_Connection* c, void** con_cls, enum MHD_RequestTerminationCode) {
  delete static_cast<Server::Request*>(*con_cls);
  *con_cls = nullptr;
  static_cast<Server*>(cls)->RequestDone(c);
}

void Notify(void* cls, MHD_Connection* c, void** socket_context, enum MHD_ConnectionNotificationCode code) {
  static_cast<Server*>(cls)->ConnectionChanged(c, socket_context, code == MHD_CONNECTION_NOTIFY_STARTED);
}



}  // namespace

bool ParseEndpoint(const std::string& text, Endpoint* out) {
  std::string addr, port;
  if (!text.empty() && text[0] == '[') {
    // "[::1]:8080" gives address "::1" and port "8080".
    const size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    addr = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // A second colon means an IPv6 address without brackets, where the port can't be told from the
    // last group.
    if (colon == std::string::npos || text.find(':') != colon) return false;
    addr = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  char* end = nullptr;
  errno = 0;
  const long p = std::strtol(port.c_str(), &end, 10);
  // *out is written only after this test, so a refused text changes nothing.
  if (addr.empty() || port.empty() || errno || *end || p < 0 || p > 65535) return false;
  out->address = addr;
  out->port = int(p);
  return true;
}

// A connection's state for the header deadline, kept from its start to its end.
struct Server::Watched {
  int fd = -1;
  bool in_request = false;
  Clock::time_point waiting_since;
};

Server::Server(Frames& frames, Hub& hub) : frames_(frames), hub_(hub), token_(MakeToken()), run_(MakeToken()) {}

std::string Server::NewStreamKey() {
  std::string key = MakeToken();
  std::lock_guard lock(keys_m_);
  keys_.push_back(key);
  if (keys_.size() > kStreamKeys) {
    keyed_.erase(keys_.front());
    keys_.pop_front();
  }
  return key;
}

bool Server::StreamKeyKnown(const char* key) const {
  std::lock_guard lock(keys_m_);
  bool known = false;
  for (const auto& k : keys_) known |= SameSecret(key, k);
  return known;
}

std::shared_ptr<ClientQueue> Server::Subscribe(const std::string& key) {
  if (key.empty()) return frames_.subscribe();
  std::lock_guard lock(keys_m_);
  auto& held = keyed_[key];
  if (auto old = held.lock()) {
    old->close();
    frames_.unsubscribe(old);
  }
  auto q = frames_.subscribe();
  held = q;
  return q;
}

void Server::ConnectionChanged(MHD_Connection* c, void** context, bool started) {
  std::lock_guard lock(watch_m_);
  if (started) {
    auto* w = new Watched;
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
      w->fd = info->connect_fd;
    w->waiting_since = Clock::now();
    *context = w;
    watched_.insert(w);
  } else if (auto* w = static_cast<Watched*>(*context)) {
    // Before the connection's socket is closed: the watcher never touches it after.
    watched_.erase(w);
    delete w;
    *context = nullptr;
  }
}

static Server::Watched* WatchedOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Server::Watched*>(info->socket_context) : nullptr;
}

void Server::RequestIn(MHD_Connection* c) {
  std::lock_guard lock(watch_m_);
  if (Watched* w = WatchedOf(c)) w->in_request = true;
}

void Server::RequestDone(MHD_Connection* c) {
  std::lock_guard lock(watch_m_);
  if (Watched* w = WatchedOf(c)) {
    w->in_request = false;
    w->waiting_since = Clock::now();
  }
}

// Ends connections past the header deadline. shutdown() rather than close(): the
// connection's thread sees its end and cleans up as for any client that left.
void Server::Watch() {
  std::unique_lock lock(watch_m_);
  while (watching_) {
    watch_cv_.wait_for(lock, std::chrono::milliseconds(500));
    const auto now = Clock::now();
    for (Watched* w : watched_)
      if (!w->in_request && w->fd >= 0 && now - w->waiting_since > kHeaderDeadline) {
        shutdown(w->fd, SHUT_RDWR);
        w->fd = -1;
      }
  }
}

// Also covers returns that never called Stop; after an earlier Stop daemon_ is null and is not
// stopped twice.
Server::~Server() { Stop(); }

bool Server::HostAllowed(const char* host) const {
  if (!host) return false;
  const std::string h = HostPart(host);
  // A name other than these could be another site's, pointed at this address.
  return IsIpLiteral(h) || strcasecmp(h.c_str(), "localhost") == 0 || strcasecmp(h.c_str(), address_.c_str()) == 0;
}

bool Server::Start(const Endpoint& where, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int r = getaddrinfo(where.address.c_str(), std::to_string(where.port).c_str(), &hints, &found)) {
    *error = "cannot use the address " + where.address + ": " + gai_strerror(r);
    return false;
  }
  sockaddr_storage addr{};
  std::memcpy(&addr, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof addr));
  freeaddrinfo(found);
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD;
  if (addr.ss_family == AF_INET6) {
    flags |= MHD_USE_IPv6;
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
    loopback_ = IN6_IS_ADDR_LOOPBACK(&a6);
  } else {
    loopback_ = (ntohl(reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr) >> 24) == 127;
  }
  address_ = where.address;
  daemon_ = MHD_start_daemon(flags, uint16_t(where.port), nullptr, nullptr, &Handle, this,
                             MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr),
                             MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemory,
                             MHD_OPTION_CONNECTION_LIMIT, unsigned(kMaxConnections),
                             MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                             MHD_OPTION_THREAD_STACK_SIZE, kThreadStack,
                             MHD_OPTION_NOTIFY_COMPLETED, &Completed, this,
                             MHD_OPTION_NOTIFY_CONNECTION, &Notify, this,
                             MHD_OPTION_END);
  if (!daemon_) {
    *error = "cannot serve on " + where.address + " port " + std::to_string(where.port) +
             " (in use, or not an address of this machine)";
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : where.port;
  watching_ = true;
  watcher_ = std::thread([this] { Watch(); });
  return true;
}

void Server::Stop() {
  // Streams wait on their queues and changes on the main thread: both ended first, so
  // the connections' threads can end.
  frames_.stop();
  hub_.close();
  if (daemon_) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  {
    std::lock_guard lock(watch_m_);
    watching_ = false;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace serve
