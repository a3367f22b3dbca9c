#include "metrics/http.hpp"

#include <civetweb.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "metrics/counters.hpp"
#include "metrics/process.hpp"
#include "utils/owned_fd.hpp"

namespace orvik::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// CivetWeb 1.15 starts every worker at once; an idle one costs a stack and little else.
constexpr const char* kWorkers = "64";
// A scraper sends its request in one segment; a client still sending after this is cut off.
constexpr const char* kRequestTimeoutMs = "2000";
// Same order as the indexes cause_of returns in counters.cpp.
constexpr std::string_view kCauseNames[4] = {"timeout", "malformed", "refused", "other"};

ClientMetric counter(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  return m;
}

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

ClientMetric gauge(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

// What the build is, and the figures of the process (as every Prometheus client names them).
void add_build_and_process(const Gauges& gauges, std::vector<MetricFamily>& out) {
  auto build = family("orvik_dns_build_info", "The version and commit this server was built from.",
                      MetricType::Gauge);
  build.metric.push_back(gauge(1, {{"version", gauges.version}, {"commit", gauges.commit}}));
  out.push_back(std::move(build));
  const auto figures = read_process_figures();
  if (!figures) return;
  const auto one = [&](std::string name, std::string help, MetricType type, double value) {
    auto f = family(std::move(name), std::move(help), type);
    f.metric.push_back(type == MetricType::Counter ? counter(value) : gauge(value));
    out.push_back(std::move(f));
  };
  one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      MetricType::Counter, figures->cpu_seconds);
  one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
      figures->resident_memory_bytes);
  one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
      figures->virtual_memory_bytes);
  one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      MetricType::Gauge, figures->start_time_seconds);
  one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, figures->open_fds);
  one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
      figures->max_fds);
}

// The per-thread counters, summed now.
std::vector<MetricFamily> counted() {
  const Totals t = totals();
  std::vector<MetricFamily> out;

  auto queries =
      family("orvik_dns_queries_total", "Replies sent, by transport, question type and RCODE.",
             MetricType::Counter);
  for (std::size_t p = 0; p < kProtos; ++p) {
    for (std::size_t ty = 0; ty < kTypeLabels; ++ty) {
      for (std::size_t rc = 0; rc < kRcodeNames.size(); ++rc) {
        const auto n = t.queries[(p * kTypeLabels + ty) * kRcodeNames.size() + rc];
        queries.metric.push_back(
            counter(static_cast<double>(n), {{"transport", p == 0 ? "udp" : "tcp"},
                                             {"type", std::string(type_label(ty))},
                                             {"rcode", std::string(kRcodeNames[rc])}}));
      }
    }
  }
  out.push_back(std::move(queries));

  auto sources =
      family("orvik_dns_answers_total", "Answers by where they came from.", MetricType::Counter);
  for (std::size_t s = 0; s < kSources; ++s) {
    sources.metric.push_back(
        counter(static_cast<double>(t.sources[s]),
                {{"source", std::string(source_name(static_cast<Source>(s)))}}));
  }
  out.push_back(std::move(sources));

  const auto single = [&](std::string name, std::string help, Event e) {
    auto f = family(std::move(name), std::move(help), MetricType::Counter);
    f.metric.push_back(counter(static_cast<double>(t.events[static_cast<std::size_t>(e)])));
    out.push_back(std::move(f));
  };
  single("orvik_dns_cache_hits_total", "Address questions answered from the cache.",
         Event::CacheHit);
  single("orvik_dns_cache_misses_total", "Address questions the cache did not hold.",
         Event::CacheMiss);
  single("orvik_dns_store_reloads_total", "Snapshots of the zone store built after a commit.",
         Event::SnapshotReload);
  single("orvik_dns_store_read_failures_total", "Reads of the zone store that failed.",
         Event::StoreReadFailed);
  single("orvik_dns_forwards_refused_total",
         "Queries answered SERVFAIL because too many waited on upstreams.", Event::ForwardRefused);

  auto transfers = family("orvik_dns_transfers_total",
                          "Zone transfers by kind (axfr, ixfr) and outcome (served, refused).",
                          MetricType::Counter);
  struct Kind {
    Event event;
    const char* kind;
    const char* outcome;
  };
  constexpr Kind kKinds[] = {{Event::AxfrServed, "axfr", "served"},
                             {Event::AxfrRefused, "axfr", "refused"},
                             {Event::IxfrServed, "ixfr", "served"},
                             {Event::IxfrRefused, "ixfr", "refused"}};
  for (const Kind& k : kKinds) {
    transfers.metric.push_back(
        counter(static_cast<double>(t.events[static_cast<std::size_t>(k.event)]),
                {{"kind", k.kind}, {"outcome", k.outcome}}));
  }
  out.push_back(std::move(transfers));
  single("orvik_dns_notify_sent_total", "NOTIFY messages sent to secondaries, each try counted.",
         Event::NotifySent);
  single("orvik_dns_notify_failed_total",
         "NOTIFYs given up: not answered after every try, or not sent at all.",
         Event::NotifyFailed);
  single("orvik_dns_upstream_replies_dropped_total",
         "Datagrams on upstream sockets that were not the resolver's reply to the query (another "
         "source, ID or question), dropped.",
         Event::UpstreamReplyDropped);

  auto upstream = family("orvik_dns_forward_failures_total",
                         "Failed upstream attempts, by resolver and cause.", MetricType::Counter);
  for (const auto& u : t.upstreams) {
    for (std::size_t c = 0; c < 4; ++c) {
      upstream.metric.push_back(
          counter(static_cast<double>(u.causes[c]),
                  {{"resolver", u.resolver}, {"cause", std::string(kCauseNames[c])}}));
    }
  }
  out.push_back(std::move(upstream));

  auto latency = family("orvik_dns_answer_duration_seconds",
                        "From a query's arrival to its reply's send.", MetricType::Histogram);
  ClientMetric h;
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < kLatencyBounds.size(); ++b) {
    cumulative += t.latency[b];
    h.histogram.bucket.push_back({cumulative, kLatencyBounds[b]});
  }
  cumulative += t.latency.back();
  h.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  h.histogram.sample_count = cumulative;
  h.histogram.sample_sum = static_cast<double>(t.latency_ns) / 1e9;
  latency.metric.push_back(std::move(h));
  out.push_back(std::move(latency));
  return out;
}

}  // namespace

namespace {

// A connection to the listener, closed at once: it wakes CivetWeb's master thread, which waits
// for connections two seconds at a time and looks at its stop flag only in between (1.15).
void knock(const SocketAddr& listener) noexcept {
  asio::ip::address ip = listener.ip;
  if (ip.is_unspecified()) {
    ip = ip.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                    : asio::ip::address(asio::ip::address_v6::loopback());
  }
  const asio::ip::tcp::endpoint to(ip, listener.port);
  const OwnedFd fd(::socket(to.data()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  // Bounds the connect too, should the listener's queue be full.
  const timeval limit{0, 100'000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  (void)::connect(fd.get(), to.data(), static_cast<socklen_t>(to.size()));
}

}  // namespace

struct HttpServer::Impl {
  Gauges gauges;
  SocketAddr bind;
  mg_context* ctx = nullptr;
  ~Impl() {
    if (ctx == nullptr) return;
    // mg_stop sets the stop flag at once and then waits for the master thread: knocked awake
    // until it has ended, since a knock before the flag is set only gets served.
    std::atomic<bool> stopped{false};
    std::thread stopper;
    try {
      stopper = std::thread([&] {
        mg_stop(ctx);
        stopped.store(true);
      });
    } catch (const std::system_error&) {
      mg_stop(ctx);
      return;
    }
    for (int i = 0; i < 400 && !stopped.load(); ++i) {
      knock(bind);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stopper.join();
  }
};

namespace {

// Content-Length comes from the body's size in bytes. The status is also the return value because
// CivetWeb takes a non-zero result from a handler as "request handled".
int send(mg_connection* conn, int status, const char* type, const std::string& body) {
  mg_response_header_start(conn, status);
  mg_response_header_add(conn, "Content-Type", type, -1);
  mg_response_header_add(conn, "Content-Length", std::to_string(body.size()).c_str(), -1);
  mg_response_header_send(conn);
  mg_write(conn, body.data(), body.size());
  return status;
}

int on_metrics(mg_connection* conn, void* data) {
  const auto* impl = static_cast<HttpServer::Impl*>(data);
  return send(conn, 200, "text/plain; version=0.0.4; charset=utf-8", render(impl->gauges));
}

int on_health(mg_connection* conn, void* data) {
  const auto* impl = static_cast<HttpServer::Impl*>(data);
  // Asks the gauge given to start(), not the flag in counters.cpp directly, so the owner decides
  // what readable means.
  if (impl->gauges.store_readable()) return send(conn, 200, "text/plain", "ok\n");
  return send(conn, 503, "text/plain", "zone store unreadable\n");
}

}  // namespace

std::string render(const Gauges& gauges) {
  // Figures owned elsewhere, set into the registry's gauges at each scrape.
  prometheus::Registry registry;
  const auto set_gauge = [&](const char* name, const char* help, double value) {
    prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({}).Set(value);
  };
  set_gauge("orvik_dns_forwards_in_flight", "Queries waiting on upstream resolvers now.",
            static_cast<double>(gauges.forwards_in_flight()));
  set_gauge("orvik_dns_tcp_connections_open", "TCP connections open now.",
            static_cast<double>(gauges.tcp_connections_open()));
  set_gauge("orvik_dns_store_readable", "1 while the zone store can be read, 0 while reads fail.",
            gauges.store_readable() ? 1.0 : 0.0);
  set_gauge("orvik_dns_dnssec_key_loaded", "1 while a DNSKEY is served, 0 while none is.",
            gauges.dnssec_key_loaded && gauges.dnssec_key_loaded() ? 1.0 : 0.0);
  auto families = registry.Collect();
  auto serials = family("orvik_dns_zone_serial", "SOA serial of each held zone, as served now.",
                        MetricType::Gauge);
  if (gauges.zone_serials) {
    for (auto& z : gauges.zone_serials()) {
      serials.metric.push_back(gauge(static_cast<double>(z.serial), {{"zone", std::move(z.zone)}}));
    }
  }
  families.push_back(std::move(serials));
  add_build_and_process(gauges, families);
  for (auto& f : counted()) families.push_back(std::move(f));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs in order to delete it.
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::start(const SocketAddr& bind, Gauges gauges) {
  static const unsigned library = mg_init_library(0);
  (void)library;
  auto impl = std::make_unique<Impl>();
  impl->gauges = std::move(gauges);
  impl->bind = bind;
  const std::string port = bind.to_string();
  // Each connection holds a worker until its request is read and answered, and a worker reads a
  // request head for at most the time limit. With more workers than the connections a few slow
  // or idle clients hold, /health and /metrics are answered at once beside them.
  const char* options[] = {
      "listening_ports", port.c_str(),        "num_threads", kWorkers, "request_timeout_ms",
      kRequestTimeoutMs, "enable_keep_alive", "no",          nullptr};
  mg_callbacks callbacks{};
  // CivetWeb prints its own errors to standard error unless told otherwise.
  callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
  mg_init_data init{};
  init.callbacks = &callbacks;
  init.configuration_options = options;
  char error_text[256] = {};
  mg_error_data error{};
  error.text = error_text;
  error.text_buffer_size = sizeof error_text;
  impl->ctx = mg_start2(&init, &error);
  if (impl->ctx == nullptr) {
    return fail(DnsError::io({}, error_text[0] != '\0' ? error_text : "cannot listen"));
  }
  mg_set_request_handler(impl->ctx, "/metrics$", on_metrics, impl.get());
  mg_set_request_handler(impl->ctx, "/health$", on_health, impl.get());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace orvik::metrics
