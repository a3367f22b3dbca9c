#include "xfr/service.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "dns/builders.hpp"
#include "log/log.hpp"
#include "metrics/counters.hpp"
#include "utils/async.hpp"
#include "xfr/serial.hpp"
#include "xfr/transfer.hpp"
#include "xfr/tsig.hpp"

namespace orvik::xfr {

namespace {

// Errors come back as a value in the tuple instead of being thrown, so each caller decides what a
// failed wait means.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// How long a transfer may wait for another connection's lock on the store.
constexpr std::chrono::milliseconds kStoreWait{5000};
constexpr std::uint8_t kOpcodeNotify = 4;

std::string text_of(const NotifyTarget& t) {
  return t.addr.to_string();
}

const std::string* first_of(const DnssecKeys::Texts& texts) {
  return texts.empty() ? nullptr : &texts.front();
}

}  // namespace

Message notify_message(std::uint16_t id, const Rr& soa) {
  WireWriter w(64 + 2 * soa.owner.size() + soa.rdata.size());
  w.put_u16(id);
  // 4 << 3 is 0x20 and 0x04 is AA, so the byte is 0x24, with QR clear as in any request.
  w.put_u8(static_cast<std::uint8_t>((kOpcodeNotify << 3) | 0x04));
  w.put_u8(0);
  w.put_u16(1);
  w.put_u16(1);
  w.put_u16(0);
  w.put_u16(0);
  w.put_bytes(soa.owner);
  w.put_u16(kTypeSoa);
  w.put_u16(1);
  // A compression pointer, 0xC000 | 12, to the question's name: that name must stay directly after
  // the 12-byte header.
  w.put_u16(0xC00C);
  w.put_u16(kTypeSoa);
  w.put_u16(1);
  w.put_u32(soa.ttl);
  w.put_u16(static_cast<std::uint16_t>(soa.rdata.size()));
  w.put_bytes(soa.rdata);
  return std::move(w).take();
}

// The fallback keys are built from `config_`, as `config` has been moved from by then. The members
// must therefore be declared in this order.
TransferService::TransferService(std::shared_ptr<ZoneStore> store, ServerConfig config,
                                 std::shared_ptr<DnssecKeys> keys)
    : config_(std::move(config)),
      reader_(std::move(store)),
      keys_holder_(keys ? std::move(keys) : std::make_shared<DnssecKeys>(config_.dnssec_keys)),
      keys_(*keys_holder_),
      random_(std::random_device{}()) {}

TransferService::~TransferService() {
  stop();
}

// Besides transfers, takes an SOA query that carries a TSIG record, if keys are configured. The
// field checks come first and spare other queries the search.
bool TransferService::takes(const Query& q) const {
  if (is_transfer(q)) return true;
  if (config_.transfer.keys.empty() || q.qtype != kTypeSoa || q.is_response() || q.opcode() != 0 ||
      q.qdcount != 1 || !q.has_question()) {
    return false;
  }
  const auto record = tsig::find(q.wire);
  return record && record->has_value();
}

void TransferService::start() {
  if (thread_.joinable()) return;
  watching_ = !config_.transfer.allow.empty() || !config_.transfer.notify.empty() ||
              config_.serial_policy != SerialPolicy::Keep;
  if (watching_) {
    open_writer();
    // The version every later change is told against, read before any client is served.
    if (auto snap = reader_.current(kStoreWait)) scan(std::move(*snap));
    asio::co_spawn(io_, watch(), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::error(log::kXfr, "Zone watcher failed: {}", ex.what());
      }
    });
  }
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

void TransferService::stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
  // A raise a lock held back is written before the process ends, not lost with it.
  if (writer_ && !pending_.empty()) raise_serials();
}

asio::awaitable<std::vector<Message>> TransferService::answer_tcp(Message wire,
                                                                  asio::ip::address peer) {
  // Resumes on the caller's loop once the messages are built.
  auto msgs = co_await asio::co_spawn(io_, build_task(std::move(wire), peer), asio::use_awaitable);
  co_return msgs;
}

// Takes both by value so that they live in the coroutine's frame: the query parsed in build is a
// view into `wire`.
asio::awaitable<std::vector<Message>> TransferService::build_task(Message wire,
                                                                  asio::ip::address peer) {
  co_return build(wire, peer);
}

std::vector<Message> TransferService::build(const Message& wire, const asio::ip::address& peer) {
  const auto q = parse_query(wire, config_.udp_payload_size);
  if (!q) return {};
  auto snap = reader_.current(kStoreWait);
  if (!snap) {
    auto reply = build_servfail_response(*q);
    if (!reply) return {};
    return {std::move(*reply)};
  }
  const std::string* dnskey = first_of(keys_.get());
  // A commit the watcher has not seen yet is taken in first, so that IXFR can answer from the
  // history without collecting the zone.
  if (watching_ && *snap != watch_.last()) scan(*snap);
  TransferRequest req{*q, peer, true, 0, tsig::now_seconds(), dnskey};
  req.history_current = watching_ && watch_.current(**snap, dnskey);
  return answer_transfer(req, **snap, config_, history_);
}

Message TransferService::answer_udp(const Query& q, const asio::ip::address& peer,
                                    const ZoneSnapshot& snap) {
  // The reply is a single datagram, so the request carries a size limit and only the first message
  // is used.
  auto msgs =
      answer_transfer(TransferRequest{q, peer, false, udp_reply_limit(q), tsig::now_seconds()},
                      snap, config_, history_);
  return msgs.empty() ? Message{} : std::move(msgs.front());
}

asio::awaitable<void> TransferService::watch() {
  asio::steady_timer timer(io_);
  while (true) {
    // A store held locked by a writer is looked at again next time.
    if (auto snap = reader_.current(std::chrono::milliseconds(0)); snap && *snap != watch_.last()) {
      scan(std::move(*snap));
    }
    if (!pending_.empty()) raise_serials();
    timer.expires_after(kWatchPeriod);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
  }
}

struct TransferService::NotifyBatch {
  enum Outcome { kAnswered, kUnanswered, kRefused, kUnsent };
  struct Tally {
    std::array<std::size_t, 4> count{};
    std::vector<std::string> zones;  // the first few not answered well, for the summary line
  };
  explicit NotifyBatch(std::size_t targets) : tally(targets) {}
  std::size_t left = 0;
  std::vector<Tally> tally;
};

namespace {

constexpr std::size_t kSummaryZones = 3;

// "a.test (serial 1 -> 2), b.test (serial 4 -> 5) and 2998 more"
template <typename Item, typename Text>
std::string first_few(const std::vector<Item>& items, std::size_t total, Text text) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < kSummaryZones; ++i) {
    if (i > 0) out += ", ";
    out += text(items[i]);
  }
  if (total > kSummaryZones) out += fmt::format(" and {} more", total - kSummaryZones);
  return out;
}

}  // namespace

void TransferService::scan(std::shared_ptr<const ZoneSnapshot> snap) {
  const std::shared_ptr<const ZoneSnapshot> seen = snap;
  bool to_raise = false;
  std::vector<ZoneWatch::Event> told;
  for (ZoneWatch::Event& e : watch_.update(std::move(snap), first_of(keys_.get()), history_)) {
    if (writer_ && e.change.changed && !e.change.serial_raised && !e.change.first) {
      // The secondaries hear of this edit from the NOTIFY of the raised serial alone.
      const ZoneInfo* zone = seen->closest_zone(owner_key(e.zone));
      if (zone != nullptr && zone->soa) {
        std::string name = e.zone;
        const std::uint32_t base = e.change.old_serial;
        pending_.insert_or_assign(std::move(name), PendingRaise{*zone->soa, base, std::move(e)});
        to_raise = true;
        continue;
      }
    }
    told.push_back(std::move(e));
  }
  announce(std::move(told));
  if (to_raise) raise_serials();
}

// One line for the commit however many zones it changed, and the NOTIFYs of each.
void TransferService::announce(std::vector<ZoneWatch::Event> events) {
  if (events.empty()) return;
  const auto& targets = config_.transfer.notify;
  for (const ZoneWatch::Event& e : events) {
    const std::uint32_t serial = soa_serial(e.soa.rdata);
    log::debug(log::kXfr, "Zone {} changed (serial {} -> {})", e.zone, e.change.old_serial, serial);
    if (!e.change.serial_raised) {
      log::warn(log::kXfr,
                "Zone {} changed but its SOA serial {} was not raised: secondaries will not "
                "follow until the serial is raised",
                e.zone, serial);
    }
  }
  // One line for the commit, however many zones it changed.
  log::info(log::kXfr, "{} zones changed, NOTIFY to {} secondaries: {}", events.size(),
            targets.size(), first_few(events, events.size(), [](const ZoneWatch::Event& e) {
              return fmt::format("{} (serial {} -> {})", e.zone, e.change.old_serial,
                                 soa_serial(e.soa.rdata));
            }));
  if (targets.empty()) return;
  auto batch = std::make_shared<NotifyBatch>(targets.size());
  batch->left = events.size() * targets.size();
  for (ZoneWatch::Event& e : events) {
    for (std::size_t t = 0; t < targets.size(); ++t) queue_notify({batch, t, e.zone, e.soa});
  }
}

void TransferService::open_writer() {
  const SerialPolicy policy = config_.serial_policy;
  if (policy == SerialPolicy::Keep) return;
  auto writer = db::StoreWriter::open(config_.db_path);
  if (!writer) {
    log::warn(log::kXfr,
              "DNS_SERIAL_POLICY={}: the store {} cannot be opened for writing ({}): serials stay "
              "as stored, as with keep",
              serial_policy_name(policy), config_.db_path, writer.error().display());
    return;
  }
  if (!writer->writable()) {
    log::warn(log::kXfr,
              "DNS_SERIAL_POLICY={}: the store {} is read-only: serials stay as stored, as with "
              "keep",
              serial_policy_name(policy), config_.db_path);
    return;
  }
  writer_.emplace(std::move(*writer));
}

void TransferService::raise_serials() {
  struct Raised {
    std::string zone;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
  };
  std::vector<Raised> raised;
  std::vector<std::string> done;  // raised, or not to be raised
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const Status status = writer_->transaction([&](db::Connection& conn) -> Status {
    raised.clear();
    done.clear();
    // Every spelling of the apex, in key order: the first row holding the value the edit left is
    // the one raised.
    auto select = conn.prepare(
        "SELECT domain, value FROM dns_records WHERE record_type = 'SOA' AND lower(domain) IN "
        "(?1, ?1 || '.') ORDER BY domain");
    if (!select) return fail(std::move(select.error()));
    auto update = conn.prepare(
        "UPDATE dns_records SET value = ?3 WHERE domain = ?1 AND record_type = 'SOA' AND "
        "value = ?2");
    if (!update) return fail(std::move(update.error()));
    for (const auto& [zone, want] : pending_) {
      std::optional<std::string> domain;
      bool readable = false;
      select->reset();
      if (auto b = select->bind_text(1, owner_key(zone)); !b) return b;
      db::Step step;
      while ((step = select->step()) == db::Step::Row) {
        const auto value = select->column_text(1);
        if (value && soa_text_serial(*value)) readable = true;
        if (value && *value == want.soa_text && !domain) domain = select->column_text(0);
      }
      select->reset();
      if (step == db::Step::Error) return fail(conn.last_error());
      done.push_back(zone);
      if (!domain) {
        // A SOA row that changed since is another commit, which the watcher takes in on its own.
        if (!readable) {
          log::warn(log::kXfr, "Zone {}: its SOA row cannot be read; its serial is not raised",
                    zone);
        }
        continue;
      }
      const std::uint32_t next = next_serial(config_.serial_policy, want.base, now);
      auto text = soa_text_with_serial(want.soa_text, next);
      if (!text) {
        log::warn(log::kXfr, "Zone {}: its SOA row cannot be read; its serial is not raised", zone);
        continue;
      }
      update->reset();
      if (auto b = update->bind_text(1, *domain); !b) return b;
      if (auto b = update->bind_text(2, want.soa_text); !b) return b;
      if (auto b = update->bind_text(3, *text); !b) return b;
      if (update->step() != db::Step::Done) return fail(conn.last_error());
      update->reset();
      raised.push_back(Raised{zone, want.base, next});
    }
    return {};
  });
  if (!status && db::refuses_writes(status.error())) {
    // As if the store had been read-only from the start: what waited is told as it stands.
    log::warn(log::kXfr,
              "DNS_SERIAL_POLICY={}: the store {} cannot be written ({}): serials stay as stored, "
              "as with keep",
              serial_policy_name(config_.serial_policy), config_.db_path, status.error().display());
    writer_.reset();
    std::vector<ZoneWatch::Event> told;
    for (auto& [zone, want] : pending_) told.push_back(std::move(want.event));
    pending_.clear();
    announce(std::move(told));
    return;
  }
  if (!status) {
    // Nothing of the transaction stays: every zone waits for the next look.
    if (!raise_failing_) {
      log::warn(log::kXfr, "Raised serial of {} zone{} not written ({}): trying again",
                pending_.size(), pending_.size() == 1 ? "" : "s", status.error().display());
    }
    raise_failing_ = true;
    return;
  }
  raise_failing_ = false;
  for (const std::string& zone : done) pending_.erase(zone);
  for (const Raised& r : raised) {
    log::info(log::kXfr,
              "Zone {} changed without a raise of its SOA serial: serial {} -> {} written "
              "(DNS_SERIAL_POLICY={})",
              r.zone, r.from, r.to, serial_policy_name(config_.serial_policy));
  }
}

void TransferService::queue_notify(NotifyJob job) {
  if (notify_in_flight_ >= kNotifyInFlight) {
    notify_queue_.push_back(std::move(job));
    return;
  }
  ++notify_in_flight_;
  asio::co_spawn(io_, notify(std::move(job)), asio::detached);
}

void TransferService::notify_done(NotifyJob& job, int outcome) {
  NotifyBatch& batch = *job.batch;
  auto& tally = batch.tally[job.target];
  ++tally.count[static_cast<std::size_t>(outcome)];
  if (outcome != NotifyBatch::kAnswered && tally.zones.size() < kSummaryZones) {
    tally.zones.push_back(job.zone);
  }
  if (--batch.left == 0) {
    const auto& targets = config_.transfer.notify;
    for (std::size_t t = 0; t < batch.tally.size(); ++t) {
      const auto& c = batch.tally[t].count;
      const std::size_t bad =
          c[NotifyBatch::kUnanswered] + c[NotifyBatch::kRefused] + c[NotifyBatch::kUnsent];
      if (bad == 0) continue;
      std::string what;
      const auto add = [&what](std::size_t n, std::string_view text) {
        if (n == 0) return;
        if (!what.empty()) what += ", ";
        what += fmt::format("{} {}", n, text);
      };
      add(c[NotifyBatch::kUnanswered], fmt::format("not answered after {} tries", kNotifyTries));
      add(c[NotifyBatch::kRefused], "answered with an error RCODE");
      add(c[NotifyBatch::kUnsent], "never sent (no socket)");
      log::warn(log::kXfr, "NOTIFY to {}, of {} zones: {}: {}", text_of(targets[t]),
                c[NotifyBatch::kAnswered] + bad, what,
                first_few(batch.tally[t].zones, bad, [](const std::string& z) { return z; }));
    }
  }
  --notify_in_flight_;
  while (notify_in_flight_ < kNotifyInFlight && !notify_queue_.empty()) {
    NotifyJob next = std::move(notify_queue_.front());
    notify_queue_.pop_front();
    queue_notify(std::move(next));
  }
}

asio::ip::udp::socket* TransferService::notify_socket(const asio::ip::udp::endpoint& to,
                                                      asio::error_code& ec) {
  auto& slot = notify_sockets_[to.address().is_v4() ? 0 : 1];
  if (slot) return &*slot;
  asio::ip::udp::socket socket(io_);
  socket.open(to.protocol(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(to.protocol(), 0), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return nullptr;
  slot.emplace(std::move(socket));
  asio::co_spawn(io_, receive_notify_replies(*slot), asio::detached);
  return &*slot;
}

asio::awaitable<void> TransferService::receive_notify_replies(asio::ip::udp::socket& socket) {
  std::array<std::uint8_t, 4096> buffer{};
  while (true) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, kAwait);
    if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    // An ICMP error or a short read: the waiting NOTIFY is tried again on its schedule.
    if (ec || n < kHeaderSize) continue;
    const auto id = static_cast<std::uint16_t>((buffer[0] << 8) | buffer[1]);
    const auto it = notify_waits_.find({from, id});
    if (it == notify_waits_.end()) continue;
    it->second->replies.emplace_back(buffer.data(), n);
    it->second->timer.cancel();
  }
}

std::uint16_t TransferService::notify_id(const asio::ip::udp::endpoint& to) {
  // At most kNotifyInFlight of the 65,536 IDs are taken: a free one comes within a few draws.
  while (true) {
    const auto id = static_cast<std::uint16_t>(random_());
    if (!notify_waits_.contains({to, id})) return id;
  }
}

asio::awaitable<void> TransferService::notify(NotifyJob job) {
  const NotifyTarget& target = config_.transfer.notify[job.target];
  const std::string& zone = job.zone;
  const asio::ip::udp::endpoint to(target.addr.ip, target.addr.port);
  const std::uint16_t id = notify_id(to);
  NotifyWait waiting(io_);
  notify_waits_.emplace(NotifyKey{to, id}, &waiting);
  // Taken out on every way out, the destruction of the coroutine by io_ included.
  struct Leave {
    std::map<NotifyKey, NotifyWait*>& waits;
    NotifyKey key;
    ~Leave() { waits.erase(key); }
  } leave{notify_waits_, {to, id}};

  Message msg = notify_message(id, job.soa);
  const TsigKey* key = target.key.empty() ? nullptr : config_.transfer.key(target.key);
  Message mac;
  if (key != nullptr) {
    tsig::Signer signer(*key);
    signer.sign(msg, tsig::now_seconds());
    mac = signer.last_mac();
  }
  int outcome = NotifyBatch::kUnanswered;
  bool sent_once = false;
  auto wait = std::chrono::steady_clock::duration(kNotifyFirstWait);
  for (int attempt = 1; attempt <= kNotifyTries; ++attempt, wait *= 2) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    asio::error_code ec;
    asio::ip::udp::socket* socket = notify_socket(to, ec);
    while (socket != nullptr) {
      socket->send_to(asio::buffer(msg), to, 0, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) break;
      // The send buffer is full: the burst of one large commit.
      auto [writable] = co_await socket->async_wait(asio::ip::udp::socket::wait_write, kAwait);
      ec = writable;
      if (ec) break;
    }
    if (ec) {
      // Out of descriptors or buffers: this try is made again once its wait is over.
      log::debug(log::kXfr, "NOTIFY for zone {} to {} not sent (try {}): {}", zone, text_of(target),
                 attempt, ec.message());
    } else {
      sent_once = true;
      metrics::count(metrics::Event::NotifySent);
    }
    bool done = false;
    while (!done) {
      for (const Bytes& reply : std::exchange(waiting.replies, {})) {
        // RFC 1996 3.8: the reply comes from the secondary, with our ID, QR set, opcode NOTIFY.
        if ((reply[2] & 0x80) == 0 || ((reply[2] >> 3) & 0x0F) != kOpcodeNotify) continue;
        if (key != nullptr) {
          auto rec_tsig = tsig::find(reply);
          const std::uint16_t error =
              rec_tsig && *rec_tsig
                  ? tsig::verify_response(reply, **rec_tsig, *key, mac, tsig::now_seconds())
                  : tsig::kBadSig;
          if (error != 0) {
            log::warn(log::kXfr, "NOTIFY reply for zone {} from {} failed its TSIG check", zone,
                      text_of(target));
            continue;
          }
        }
        if (const int rcode = reply[3] & 0x0F; rcode != 0) {
          log::debug(log::kXfr, "NOTIFY for zone {} answered by {} with RCODE {}", zone,
                     text_of(target), rcode);
          outcome = NotifyBatch::kRefused;
        } else {
          log::debug(log::kXfr, "NOTIFY for zone {} answered by {} (try {})", zone, text_of(target),
                     attempt);
          outcome = NotifyBatch::kAnswered;
        }
        done = true;
        break;
      }
      if (done || std::chrono::steady_clock::now() >= deadline) break;
      waiting.timer.expires_at(deadline);
      (void)co_await waiting.timer.async_wait(kAwait);
    }
    if (done) break;
  }
  if (outcome == NotifyBatch::kUnanswered) {
    if (!sent_once) outcome = NotifyBatch::kUnsent;
    log::debug(log::kXfr, "NOTIFY for zone {} to {} not answered after {} tries", zone,
               text_of(target), kNotifyTries);
    metrics::count(metrics::Event::NotifyFailed);
  }
  notify_done(job, outcome);
}

}  // namespace orvik::xfr
