// DNS over TCP load with one query per connection: connect, send one framed query, read the
// framed reply, close. dnsperf keeps its TCP connections open, so it cannot show what a fresh
// connection per query costs a server. Standalone, so it builds while the server does not.
//
// Usage: tcp_load --port P --queries FILE [--host 127.0.0.1] [--seconds 5] [--connections 16]
//                 [--timeout-ms 2000]
// FILE holds "name type" lines as dnsperf reads them. Prints one line of key=value pairs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Port 0 and an empty queries path stand for "not given", and parse_args refuses both; the other
// defaults stand unless an option replaces them.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string queries;
  double seconds = 5.0;
  unsigned connections = 16;
  int timeout_ms = 2000;
};

// Owns one socket and closes it at scope end, so every early return in one_query gives its
// descriptor back. Copying is deleted because two owners would close the same number twice, the
// second time perhaps hitting another thread's new socket.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Matches upper-case names exactly, so "a" is not found. load_queries skips a line whose type
// yields nullopt.
std::optional<std::uint16_t> type_code(std::string_view type) {
  static const std::map<std::string_view, std::uint16_t> kTypes = {
      {"A", 1},   {"NS", 2},   {"CNAME", 5}, {"SOA", 6},  {"PTR", 12},
      {"MX", 15}, {"TXT", 16}, {"AAAA", 28}, {"SRV", 33}, {"ANY", 255}};
  const auto it = kTypes.find(type);
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

// The query without its ID, which each send fills in; RD set as dnsperf sends it.
std::optional<std::vector<std::uint8_t>> encode_query(std::string_view name, std::uint16_t qtype) {
  // The 12-byte header: ID zero, flags, one question, and no answer, authority or additional
  // records.
  std::vector<std::uint8_t> msg = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // The root name "." is empty by now, so it skips the loop and is encoded as the single zero byte
  // below.
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    // An empty label, as in "a..b", would write a zero length and end the name early. Above 63 the
    // top bits of the length byte no longer mean a plain label.
    if (label.empty() || label.size() > 63) return std::nullopt;
    msg.push_back(static_cast<std::uint8_t>(label.size()));
    msg.insert(msg.end(), label.begin(), label.end());
    // Must leave before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last label for ever.
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  msg.push_back(0);
  if (msg.size() > 12 + 255) return std::nullopt;
  msg.push_back(static_cast<std::uint8_t>(qtype >> 8));
  msg.push_back(static_cast<std::uint8_t>(qtype & 0xff));
  // Class IN, high byte first.
  msg.push_back(0);
  msg.push_back(1);
  return msg;
}

// Returns nullopt only when the file cannot be opened. Lines with fewer than two fields, an
// unknown type or a name that cannot be encoded are skipped silently, so the result may be empty;
// main refuses that too, since worker takes an index modulo the size.
std::optional<std::vector<std::vector<std::uint8_t>>> load_queries(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    std::string type;
    if (!(fields >> name >> type) || name.starts_with('#')) continue;
    const auto code = type_code(type);
    if (!code) continue;
    if (auto msg = encode_query(name, *code)) out.push_back(std::move(*msg));
  }
  return out;
}

// kConnectFailed also covers a failed socket or bind. kNoReply covers a time-out, a reset and a
// connection closed partway through the reply.
enum class Outcome { kAnswered, kConnectFailed, kSendFailed, kNoReply, kBadReply };

// Each worker writes its own Tally without a lock, and main reads them after the join. Only
// answered queries add a latency, so the size of latency_us is also the answered count.
struct Tally {
  std::uint64_t connect_failed = 0;
  std::uint64_t send_failed = 0;
  std::uint64_t no_reply = 0;
  std::uint64_t bad_reply = 0;
  std::array<std::uint64_t, 16> rcodes{};
  std::vector<std::uint32_t> latency_us;
};

// send may accept only part of the data, so this continues from where it stopped. MSG_NOSIGNAL
// turns a write to a closed connection into an error return; otherwise SIGPIPE would end the whole
// process.
bool write_all(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// TCP keeps no message boundaries, so a reply can arrive in pieces. A recv of 0 means the peer
// closed before len bytes came. The receive time-out applies to each recv, not to the whole read.
bool read_all(int fd, std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::recv(fd, data, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Each worker has its own loopback source address, so TIME_WAIT entries from its closes do not
// exhaust one address's ephemeral ports at high connection rates.
Outcome one_query(const sockaddr_in& server, const sockaddr_in& source,
                  std::vector<std::uint8_t>& framed, std::uint16_t id, const timeval& timeout,
                  std::uint8_t& rcode) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Outcome::kConnectFailed;
  // IP_BIND_ADDRESS_NO_PORT has to be set before bind: it puts off the choice of a local port
  // until connect, when the destination is known.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  // Linux bounds connect() by the send time-out too.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
    return Outcome::kConnectFailed;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    return Outcome::kConnectFailed;
  }
  // Bytes 0 and 1 hold the length prefix, so the message ID sits at 2 and 3.
  framed[2] = static_cast<std::uint8_t>(id >> 8);
  framed[3] = static_cast<std::uint8_t>(id & 0xff);
  if (!write_all(fd.get(), framed.data(), framed.size())) return Outcome::kSendFailed;
  std::array<std::uint8_t, 2> len_bytes{};
  if (!read_all(fd.get(), len_bytes.data(), len_bytes.size())) return Outcome::kNoReply;
  // Big-endian prefix: bytes 0x01 0x2c give 300. Two bytes cap the reply buffer at 65535.
  const std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
  // Anything shorter than a DNS header is refused here, which keeps the reads of reply[0] to
  // reply[3] in bounds.
  if (len < 12) return Outcome::kBadReply;
  std::vector<std::uint8_t> reply(len);
  if (!read_all(fd.get(), reply.data(), reply.size())) return Outcome::kNoReply;
  const auto reply_id = static_cast<std::uint16_t>((reply[0] << 8) | reply[1]);
  if (reply_id != id || (reply[2] & 0x80) == 0) return Outcome::kBadReply;
  // The low four bits, so 0x83 gives 3 (NXDOMAIN) and the value always fits the 16 slots of
  // Tally::rcodes.
  rcode = reply[3] & 0x0f;
  return Outcome::kAnswered;
}

// Sends queries one after another until the deadline. The clock is tested only between queries, so
// one begun just before the deadline still runs to its end and the run can last longer than the
// seconds asked for.
void worker(unsigned index, const Options& opt, const sockaddr_in& server,
            const std::vector<std::vector<std::uint8_t>>& queries, Clock::time_point deadline,
            Tally& tally) {
  sockaddr_in source{};
  source.sin_family = AF_INET;
  // 127.0.1.x: clear of 127.0.0.1, where the servers listen.
  source.sin_addr.s_addr = htonl(0x7f000100u + 1u + index % 250u);
  // Split because tv_usec must stay below a million: 2500 ms becomes 2 s and 500000 us.
  const timeval timeout{opt.timeout_ms / 1000, (opt.timeout_ms % 1000) * 1000};
  // A fixed seed per worker: the ID sequence differs between workers but repeats from run to run.
  std::mt19937 rng(index * 7919u + 17u);
  // Spreads the starting points over the list: with 1000 queries and 16 connections, worker 3
  // starts at 3000 / 16 = 187.
  std::size_t next = (queries.size() * index) / std::max(1u, opt.connections);
  tally.latency_us.reserve(1 << 16);
  while (Clock::now() < deadline) {
    const auto& query = queries[next++ % queries.size()];
    std::vector<std::uint8_t> framed(query.size() + 2);
    framed[0] = static_cast<std::uint8_t>(query.size() >> 8);
    framed[1] = static_cast<std::uint8_t>(query.size() & 0xff);
    std::copy(query.begin(), query.end(), framed.begin() + 2);
    std::uint8_t rcode = 0;
    // The framing above is not timed. The span runs from creating the socket to closing it, as Fd
    // closes before one_query returns.
    const auto start = Clock::now();
    const auto outcome =
        one_query(server, source, framed, static_cast<std::uint16_t>(rng()), timeout, rcode);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    switch (outcome) {
      case Outcome::kAnswered:
        ++tally.rcodes[rcode];
        tally.latency_us.push_back(
            static_cast<std::uint32_t>(std::min<std::int64_t>(took.count(), UINT32_MAX)));
        break;
      case Outcome::kConnectFailed:
        ++tally.connect_failed;
        // A refused connection returns at once; do not spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        break;
      case Outcome::kSendFailed:
        ++tally.send_failed;
        break;
      case Outcome::kNoReply:
        ++tally.no_reply;
        break;
      case Outcome::kBadReply:
        ++tally.bad_reply;
        break;
    }
  }
}

// The whole text must be a number in range for T: "53x", "+53" and an empty string fail, as does
// "70000" for the 16-bit port.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc{} && ptr == end;
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const std::string_view value = argv[i + 1];
    bool ok = true;
    if (key == "--host") {
      opt.host = value;
    } else if (key == "--port") {
      ok = parse_number(value, opt.port);
    } else if (key == "--queries") {
      opt.queries = value;
    } else if (key == "--seconds") {
      ok = parse_number(value, opt.seconds);
    } else if (key == "--connections") {
      ok = parse_number(value, opt.connections) && opt.connections > 0;
    } else if (key == "--timeout-ms") {
      ok = parse_number(value, opt.timeout_ms) && opt.timeout_ms > 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "tcp_load: bad option %s %s\n", argv[i], argv[i + 1]);
      return std::nullopt;
    }
  }
  // argc counts the program name, so complete key and value pairs make it odd. An even count means
  // a trailing option without a value, which the loop above never looked at.
  if (argc % 2 == 0 || opt.port == 0 || opt.queries.empty() || opt.seconds <= 0) {
    std::fprintf(stderr,
                 "usage: tcp_load --port P --queries FILE [--host 127.0.0.1] [--seconds 5] "
                 "[--connections 16] [--timeout-ms 2000]\n");
    return std::nullopt;
  }
  return opt;
}

// Nearest rank; needs ascending input and p from 0 to 1. For 100 samples and p = 0.99, 0.99 * 99 +
// 0.5 = 98.51 gives index 98, the 99th smallest.
std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(rank, sorted.size() - 1)];
}

}  // namespace

// Exits with 2 on bad options, queries or address, and with 0 after a run, even one in which
// queries were lost.
int main(int argc, char** argv) {
  const auto opt = parse_args(argc, argv);
  if (!opt) return 2;
  const auto queries = load_queries(opt->queries);
  if (!queries || queries->empty()) {
    std::fprintf(stderr, "tcp_load: no queries read from %s\n", opt->queries.c_str());
    return 2;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(opt->port);
  if (::inet_pton(AF_INET, opt->host.c_str(), &server.sin_addr) != 1) {
    std::fprintf(stderr, "tcp_load: bad IPv4 address %s\n", opt->host.c_str());
    return 2;
  }

  // Sized once before the threads start: growing it later would move the elements the workers hold
  // references to.
  std::vector<Tally> tallies(opt->connections);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(opt->seconds));
  {
    // The jthreads join when this block ends, so every Tally is final before it is merged below.
    std::vector<std::jthread> workers;
    workers.reserve(opt->connections);
    for (unsigned i = 0; i < opt->connections; ++i) {
      workers.emplace_back(worker, i, std::cref(*opt), std::cref(server), std::cref(*queries),
                           deadline, std::ref(tallies[i]));
    }
  }
  // Taken after the join, so it includes the queries that ran past the deadline; qps divides by
  // this, not by opt->seconds.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  Tally total;
  for (auto& t : tallies) {
    total.connect_failed += t.connect_failed;
    total.send_failed += t.send_failed;
    total.no_reply += t.no_reply;
    total.bad_reply += t.bad_reply;
    for (std::size_t r = 0; r < t.rcodes.size(); ++r) total.rcodes[r] += t.rcodes[r];
    total.latency_us.insert(total.latency_us.end(), t.latency_us.begin(), t.latency_us.end());
  }
  // percentile needs this order, and back() is the maximum only once sorted.
  std::sort(total.latency_us.begin(), total.latency_us.end());
  // Counts a valid reply with any rcode, SERVFAIL included; the rcode fields at the end of the
  // line break it down.
  const auto answered = total.latency_us.size();
  const auto lost = total.connect_failed + total.send_failed + total.no_reply + total.bad_reply;
  std::printf(
      "answered=%zu lost=%llu connect_failed=%llu send_failed=%llu no_reply=%llu bad_reply=%llu "
      "seconds=%.3f qps=%.1f p50_us=%u p99_us=%u max_us=%u",
      answered, static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(total.connect_failed),
      static_cast<unsigned long long>(total.send_failed),
      static_cast<unsigned long long>(total.no_reply),
      static_cast<unsigned long long>(total.bad_reply), elapsed,
      static_cast<double>(answered) / elapsed, percentile(total.latency_us, 0.50),
      percentile(total.latency_us, 0.99), total.latency_us.empty() ? 0u : total.latency_us.back());
  static constexpr std::array<const char*, 6> kRcodeNames = {"NOERROR",  "FORMERR", "SERVFAIL",
                                                             "NXDOMAIN", "NOTIMP",  "REFUSED"};
  // Codes that never occurred are left out, and those past the named six are printed by number,
  // such as rcode_9.
  for (std::size_t r = 0; r < total.rcodes.size(); ++r) {
    if (total.rcodes[r] == 0) continue;
    if (r < kRcodeNames.size()) {
      std::printf(" rcode_%s=%llu", kRcodeNames[r],
                  static_cast<unsigned long long>(total.rcodes[r]));
    } else {
      std::printf(" rcode_%zu=%llu", r, static_cast<unsigned long long>(total.rcodes[r]));
    }
  }
  std::printf("\n");
  return 0;
}
