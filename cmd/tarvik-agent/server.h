// The agent's HTTP/1.1 server: one listening socket, one thread per
// connection that has sent something, with the limits below on what
// strangers can hold, HTTPS when configured. Request heads are bounded in
// size and time, bodies are refused, a reply of 400 or above ends its connection,
// and every wait gives way within a fraction of a second once stop is
// raised.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http_request.h"

namespace tarvik::agent {

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // A refusal (400 or above) of a client that proved it holds the secret,
  // such as a busy nonce cache: the connection ends, but its source earns
  // no strike, so that the tool keeps hearing why instead of being closed
  // at accept.
  bool key_holder = false;
  // A refusal of a request signed with the secret but stamped outside the
  // clock window: what a captured request replayed later gets, so past a
  // source's first few (StandingRules::free_stale_stamps) each is a strike.
  bool stale_stamp = false;
};

// Answers one request; `peer` is the client's address for log lines.
using Handler = std::function<HttpReply(const HttpRequest& req, const std::string& peer)>;

// The limits' defaults are the agent's own: it serves one operator's tool,
// which asks a node a few short things at a time, and it must stay
// reachable for that tool while any host that reaches the port tries to
// hold its connections. So they limit what a stranger can hold, never what
// the tool uses. A connection is waiting until its first byte arrives: a
// socket in the accepting thread's poll and no thread. It is then pending,
// with a thread, until its first request head is complete; that request
// goes to the handler, and a reply of 400 or above (the agent's answer to
// wrong credentials) ends the connection, so a connection that goes on is
// served. Waiting and pending connections are counted per source (an IPv4
// address, or the /48 of an IPv6 one, which one holder of addresses can
// rotate through: standing.h) and in all. When a newcomer finds no room,
// the oldest of its own source gives way if that source is at its own cap
// or holds at least as many as any other, else the oldest of the source
// that holds most: a source can only displace one that holds more than it
// does, so under a flood from many addresses each keeps about an equal
// share however fast the flood reconnects, and a client with a connection
// or two keeps its own. Served connections are never displaced.
//
// Each source also has a standing (standing.h), as OpenSSH's per-source
// penalties give one: a source (an IPv4 address or IPv6 /64) that had a
// reply below 400 in the last day is in good standing, remembered apart
// from the sources with strikes so that no flood of new addresses pushes
// it out; one whose connections end unserved (timed out, given way,
// refused a place, or answered 400 or above, but for a client that signed
// with the secret, whose stale stamps count only past its source's first
// 3) is penalised, as its /48 when it is IPv6, after 8 such ends, for 1 s
// doubling with each further one up to 60 s, and while penalised its new
// untagged connections are closed at accept, before any TLS. A captured
// request replayed from one address is so answered 12 times, then closed
// at accept.
// The node's own loopback addresses (127.0.0.1 and ::1 exactly), where
// the tool's SSH tunnel arrives, are never penalised. When a newcomer needs a
// place, a penalised source's connection gives way first; a connection of
// a source in good standing gives way only to its own source or another
// in good standing, and only while no stranger holds a place, so that the
// operator's parallel commands do not displace each other under a flood;
// and among the sources holding most, the one with the most strikes gives
// way, never a lone connection of a source with fewer strikes than the
// newcomer's.
//
// The operator is also known before any place is given. The tool holds
// the request secret, so each of its TLS connections offers, as its only
// ALPN protocol, a hello tag (agentapi::helloTag): an HMAC under the
// secret of the current minute and a nonce of its own. The listener passes
// on only connections that have sent something (TCP_DEFER_ACCEPT), so the
// accepting thread looks at the ClientHello as it accepts, before the
// waiting room or any place, and checks the tag (known_operator): made
// with the secret, of a minute from 180 s before the agent's clock to
// 120 s after it (the signatures' 120 s of skew and the minute itself),
// and not offered before. A tagged connection is not closed for its
// source's penalty, goes to a place at once, may take the threads kept
// for good standing, and in the pending set gives way only to another
// tagged one: to a tagged newcomer an untagged connection gives way first,
// whatever its source and however many places the set holds. So however
// many sources a flood without the secret rotates through, it cannot take
// the tool's place, even when none of them is ever penalised (a flood of
// more sources than max_sources is forgotten before it strikes out).
// Looking costs a peek at the first 2 KiB and, only when they hold the
// tag's prefix, a parse of the ClientHello by OpenSSL and one HMAC.
//
// A tag travels in the clear. An observer who copies one can offer it
// once, within its minutes, and only if its copy arrives before the tool's
// own connection does: the tag is then spent, the copy holds one pending
// place that strangers cannot displace, until its request, which it cannot
// sign, is refused with a strike; and the tool's connection is served as an
// untagged one. It cannot make a tag for another connection or minute,
// use one twice, sign a request, or learn the secret from it; and an
// observer on the path can delay the tool's packets anyway.
//
// What the operator can rely on: once the tool has been answered from its
// address, strangers on other addresses cannot take its turn, however many
// addresses they use; and from its first contact, its tagged connections
// find a place. Measured with 64 and 200 addresses each keeping 4
// TLS ClientHellos open (sent a byte a second, or whole), reopened at once
// at about 2,000 connections a second, once the flood had run for a few
// seconds: 100 of 100 signed pings answered within 2 s, each tried once,
// from 50 ms away and from loopback, in every shape. A tool that offers
// no tag (one without the secret) and first arrives in a flood's first
// second may lose its first tries until the flood's sources are penalised
// (3 to 9 of 100 pings lost in those runs, and 68 of 100 against 200
// addresses sending whole ClientHellos, where the tool's own early misses
// counted against it), and all of them when the flood rotates through
// more sources than max_sources, so that none is ever penalised. In a network
// namespace with a flood rotating through the 65,536 /64s of one IPv6 /48
// at 1,000 connections a second, each sending a whole ClientHello: 100 of
// 100 pings from a fresh tool outside that /48, 50 ms away; and after the
// flood had first cycled through 6,000 IPv4 addresses, more than the
// standings table holds, 100 of 100 from a tool answered before it, and
// 150 of 150 from three streams of it at once; the agent meanwhile at most
// 13 MB resident, 80 threads and 120 open files. With floods that rotate
// through 65,536 /48s, or through 6,000 IPv4 addresses, so that none is
// ever penalised, at about 950 connections a second: 100 of 100 pings,
// each from a /64 the agent had never served, 50 ms away, and 40 of 40
// runs of `cluster agent status`, each as fresh (where, untagged, none of
// them was answered). The agent meanwhile: at most 16 MB resident, 89
// threads (the accepting one and the 88 that strangers may hold) and 104
// open files; under the fastest rotation the flood could make (about
// 7,500 connections a second), 16 MB, 89 threads and 135 open files, where
// a thread counted only until its place was given back had let 179 run.
//
// Threads: one accepting thread and, at most, one a place
// (kMaxConnections + kMaxPending, 96), displaced ones that are ending
// included: a place's thread is counted from its start until it has been
// joined, after its socket is closed and its standing told, so the count
// is never below the threads there are.
//
// Memory after a burst: what a burst's connections took (TLS state, read
// buffers, their threads' heap) is freed into the C library's heap, which
// keeps it unless asked. With one malloc arena (main.cpp) and the heap
// handed back (malloc_trim) once every connection thread has gone and 64
// connections have ended since the last time, the resident set falls back
// towards its idle figure after a flood; a connection still open at its
// end holds its part until it goes. A thread's stack is the C library's
// default; its pages beyond the one in use are given back at its exit.

// Pending and served connections at once, each a thread: several times
// what the tool uses, while the agent stays a few MB. (A displaced
// connection's thread is ending; at most kMaxPending of them are let be on
// top of this, so 96 connection threads in all.)
inline constexpr int kMaxConnections = 64;
// Of those threads and the displaced ones', the last ones are for sources
// in good standing and tagged connections only: displaced strangers'
// threads end a moment after they give way, and under a flood that
// replaces them at once they could otherwise hold every thread while the
// tool's parallel commands arrive.
// A burst of the tool's commands fits.
inline constexpr int kThreadsKeptForGoodStanding = 8;
// Pending connections at once: half the threads, so that served
// connections always have the other half. The tool's connections are
// pending for one round trip (a TLS handshake and a head sent whole).
inline constexpr int kMaxPending = 32;
// Pending connections from one source: a burst of the tool's commands from
// one workstation fits, as does the SSH tunnel, whose requests all come
// from the node's own loopback address; half the pending places, so that a
// lone source leaves room for the others while they arrive.
inline constexpr int kMaxPendingPerSource = 16;
// Waiting connections at once: a socket each, so well within the usual
// 1024 open files; each waits at most untrusted_timeout.
inline constexpr int kMaxWaiting = 256;
// Waiting connections from one source: an eighth of them, so that silent
// connections from a few addresses cannot take every socket.
inline constexpr int kMaxWaitingPerSource = 32;

// Open files that the caps above can hold at once, with a margin for what
// requests open (a directory that du walks, files under /proc). The agent
// says at start when its limit is lower.
inline constexpr int kOpenFilesNeeded = kMaxWaiting + kMaxConnections + kMaxPending + 64;

// Hands back what the agent holds without using it: the heap's free
// memory, and the mappings of the executable's code and constants that
// start-up or a burst touched (the pages stay in the system's cache and
// come back on first use). For an idle moment: start-up done, or a
// burst's connections gone.
void releaseIdleMemory();

struct ServerOptions {
  std::string listen_addr;  // "host:port", "[v6]:port" or ":port"; the host must be numeric
  bool tls = false;
  std::string cert_path;  // PEM chain, leaf first
  std::string key_path;   // PEM (PKCS#8) private key
  int max_connections = kMaxConnections;
  int max_pending = kMaxPending;
  int max_pending_per_source = kMaxPendingPerSource;
  int max_waiting = kMaxWaiting;
  int max_waiting_per_source = kMaxWaitingPerSource;
  // The tool's request heads are under 1 KiB.
  std::size_t max_head_bytes = 16 * 1024;
  // A connection that is waiting or pending must finish its TLS handshake
  // and its first head, and any wait before them, within this of its
  // accept. The tool sends its request as soon as it has connected, well
  // within this even over a slow link; a stranger holds a place no longer.
  std::chrono::milliseconds untrusted_timeout{5000};
  // From a connection's first byte (or the end of its previous reply) to
  // a complete request head, TLS handshake included: ample for a slow
  // link, as a served client's head is sent whole.
  std::chrono::milliseconds head_timeout{10000};
  // A served connection's wait for its next request: longer than the
  // dashboard's refresh, so that its kept connection carries every read.
  std::chrono::milliseconds idle_timeout{30000};
  // For a reply to be taken, the largest being a few MB of sizes.
  std::chrono::milliseconds write_timeout{10000};
  // Then the client connects afresh: over half an hour of the dashboard's
  // reads, so that no connection lives for ever.
  int max_requests_per_connection = 1000;
  // With TLS: whether the first ALPN protocol of a connection's ClientHello
  // is the operator's hello tag (agentapi::helloTag), taken once. Such a
  // connection is tagged (see above). Unset: none is.
  std::function<bool(std::string_view protocol)> known_operator;
};

class Server {
 public:
  // Binds and, with TLS, loads the certificate and key (TLS 1.2 or later).
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> listen(const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "127.0.0.1:19090" or "[::]:19090".
  const std::string& address() const { return address_; }

  // Serves until `stop` is raised, then waits up to `grace` for open
  // connections to finish and returns.
  void serve(Handler handler, const std::atomic<bool>& stop,
             std::chrono::milliseconds grace = std::chrono::milliseconds(700));

  struct Shared;

 private:
  Server(int fd, std::string address, std::shared_ptr<Shared> shared);
  int fd_;
  std::string address_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvik::agent
