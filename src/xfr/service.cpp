#include "xfr/service.hpp"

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
  w.put_u8(static_cast<std::uint8_t>((kOpcodeNotify << 3) | 0x04));
  w.put_u8(0);
  w.put_u16(1);
  w.put_u16(1);
  w.put_u16(0);
  w.put_u16(0);
  w.put_bytes(soa.owner);
  w.put_u16(kTypeSoa);
  w.put_u16(1);
  w.put_u16(0xC00C);
  w.put_u16(kTypeSoa);
  w.put_u16(1);
  w.put_u32(soa.ttl);
  w.put_u16(static_cast<std::uint16_t>(soa.rdata.size()));
  w.put_bytes(soa.rdata);
  return std::move(w).take();
}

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

void TransferService::scan(std::shared_ptr<const ZoneSnapshot> snap) {
  const std::shared_ptr<const ZoneSnapshot> seen = snap;
  bool to_raise = false;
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
    announce(e);
  }
  if (to_raise) raise_serials();
}

void TransferService::announce(const ZoneWatch::Event& e) {
  const std::uint32_t serial = soa_serial(e.soa.rdata);
  log::info(log::kXfr, "Zone {} changed (serial {} -> {}): notifying {} secondaries", e.zone,
            e.change.old_serial, serial, config_.transfer.notify.size());
  if (!e.change.serial_raised) {
    log::warn(log::kXfr,
              "Zone {} changed but its SOA serial {} was not raised: secondaries will not "
              "follow until the serial is raised",
              e.zone, serial);
  }
  for (const NotifyTarget& target : config_.transfer.notify) {
    asio::co_spawn(io_, notify(target, e.zone, e.soa), asio::detached);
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
    // The row's own spelling first (the primary key's order), then any other spelling.
    auto exact = conn.prepare(
        "SELECT domain, value FROM dns_records WHERE domain IN (?1, ?1 || '.') AND "
        "record_type = 'SOA'");
    if (!exact) return fail(std::move(exact.error()));
    auto folded = conn.prepare(
        "SELECT domain, value FROM dns_records WHERE record_type = 'SOA' AND lower(domain) IN "
        "(?1, ?1 || '.')");
    if (!folded) return fail(std::move(folded.error()));
    auto update = conn.prepare(
        "UPDATE dns_records SET value = ?3 WHERE domain = ?1 AND record_type = 'SOA' AND "
        "value = ?2");
    if (!update) return fail(std::move(update.error()));
    for (const auto& [zone, want] : pending_) {
      const std::string key = owner_key(zone);
      std::optional<std::string> domain;
      bool readable = false;
      for (db::Statement* select : {&*exact, &*folded}) {
        select->reset();
        if (auto b = select->bind_text(1, select == &*exact ? std::string_view(zone) : key); !b)
          return b;
        db::Step step;
        while ((step = select->step()) == db::Step::Row) {
          const auto value = select->column_text(1);
          if (value && soa_text_serial(*value)) readable = true;
          if (value && *value == want.soa_text && !domain) domain = select->column_text(0);
        }
        select->reset();
        if (step == db::Step::Error) return fail(conn.last_error());
        if (domain) break;
      }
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
    for (const auto& [zone, want] : pending_) announce(want.event);
    pending_.clear();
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

asio::awaitable<void> TransferService::notify(NotifyTarget target, std::string zone, Rr soa) {
  const asio::ip::udp::endpoint to(target.addr.ip, target.addr.port);
  asio::ip::udp::socket socket(io_);
  asio::error_code ec;
  socket.open(to.protocol(), ec);
  if (ec) {
    log::warn(log::kXfr, "NOTIFY for zone {} to {} not sent: {}", zone, text_of(target),
              ec.message());
    metrics::count(metrics::Event::NotifyFailed);
    co_return;
  }
  const auto id = static_cast<std::uint16_t>(random_());
  Message msg = notify_message(id, soa);
  const TsigKey* key = target.key.empty() ? nullptr : config_.transfer.key(target.key);
  Message mac;
  if (key != nullptr) {
    tsig::Signer signer(*key);
    signer.sign(msg, tsig::now_seconds());
    mac = signer.last_mac();
  }
  std::array<std::uint8_t, 4096> buffer{};
  auto wait = std::chrono::steady_clock::duration(kNotifyFirstWait);
  for (int attempt = 1; attempt <= kNotifyTries; ++attempt, wait *= 2) {
    (void)co_await socket.async_send_to(asio::buffer(msg), to, kAwait);
    metrics::count(metrics::Event::NotifySent);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      asio::ip::udp::endpoint from;
      auto got = co_await with_timeout(
          socket.async_receive_from(asio::buffer(buffer), from, kAwait), left);
      if (!got) break;
      const auto [rec, n] = *got;
      if (rec) {
        // An ICMP error reported on the socket: wait out this try.
        asio::steady_timer pause(io_, left);
        (void)co_await pause.async_wait(kAwait);
        break;
      }
      const Bytes reply(buffer.data(), n);
      // RFC 1996 3.8: the reply comes from the secondary, with our ID, QR set, opcode NOTIFY.
      if (from != to || n < kHeaderSize || reply[0] != (id >> 8) ||
          reply[1] != static_cast<std::uint8_t>(id) || (reply[2] & 0x80) == 0 ||
          ((reply[2] >> 3) & 0x0F) != kOpcodeNotify) {
        continue;
      }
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
        log::warn(log::kXfr, "NOTIFY for zone {} answered by {} with RCODE {}", zone,
                  text_of(target), rcode);
      } else {
        log::debug(log::kXfr, "NOTIFY for zone {} answered by {} (try {})", zone, text_of(target),
                   attempt);
      }
      co_return;
    }
  }
  log::warn(log::kXfr, "NOTIFY for zone {} to {} not answered after {} tries", zone,
            text_of(target), kNotifyTries);
  metrics::count(metrics::Event::NotifyFailed);
}

}  // namespace orvik::xfr
