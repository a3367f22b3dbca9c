// Zone transfer as a service of its own thread: transfers are built there from its own store
// snapshot, so a large zone never holds up the loop that received the request; and a watcher
// there sees each new store version, keeps the zones' history for IXFR and sends NOTIFY
// (RFC 1996) to the configured secondaries when a zone's content changes.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/key_file.hpp"
#include "db/writer.hpp"
#include "db/zone_store.hpp"
#include "utils/query.hpp"
#include "utils/wire.hpp"
#include "xfr/zone.hpp"

namespace orvik::xfr {

// How often the watcher looks for a new store version.
inline constexpr std::chrono::milliseconds kWatchPeriod{200};
// NOTIFY is sent again after 1 s, then 2, 4, 8 s, five tries in all (RFC 1996 3.6).
inline constexpr std::chrono::milliseconds kNotifyFirstWait{1000};
inline constexpr int kNotifyTries = 5;
// NOTIFYs that wait for a reply at one time, each under an ID of its own; more are queued. All
// of them share one UDP socket per address family, two descriptors whatever the count.
inline constexpr std::size_t kNotifyInFlight = 8192;

class TransferService {
 public:
  // `keys`: the DNSKEY texts served now; nullptr: those of `config`.
  TransferService(std::shared_ptr<ZoneStore> store, ServerConfig config,
                  std::shared_ptr<DnssecKeys> keys = nullptr);
  ~TransferService();
  TransferService(const TransferService&) = delete;
  TransferService& operator=(const TransferService&) = delete;

  // AXFR and IXFR questions; with TSIG keys configured, also signed SOA questions, which
  // secondaries send before a transfer and which must be answered signed (RFC 8945 5.3).
  [[nodiscard]] bool takes(const Query& q) const;

  // Starts the thread, and the watcher when anyone may transfer or is to be notified.
  void start();
  void stop();

  // The messages answering an AXFR or IXFR question received over TCP.
  [[nodiscard]] asio::awaitable<std::vector<Message>> answer_tcp(Message wire,
                                                                 asio::ip::address peer);
  // The one message answering an IXFR (or AXFR: FORMERR) received over UDP, from the snapshot
  // the receiving loop holds.
  [[nodiscard]] Message answer_udp(const Query& q, const asio::ip::address& peer,
                                   const ZoneSnapshot& snap);

 private:
  asio::awaitable<std::vector<Message>> build_task(Message wire, asio::ip::address peer);
  std::vector<Message> build(const Message& wire, const asio::ip::address& peer);
  asio::awaitable<void> watch();
  // Brings the history up to `snap` and notifies the secondaries of each zone that changed.
  void scan(std::shared_ptr<const ZoneSnapshot> snap);
  // Opens the writer when the serial policy needs one; a store that cannot be written leaves the
  // serials as stored.
  void open_writer();
  // Writes the raised serials of the zones waiting for one, in one transaction; those a lock
  // kept out wait for the next look.
  void raise_serials();

  // A zone edited without a raise of its serial, waiting for the server's own raise.
  struct PendingRaise {
    std::string soa_text;    // the SOA row's value as the edit left it
    std::uint32_t base = 0;  // the serial to raise from: the one the zone had before the edit
    ZoneWatch::Event event;  // told as it stands when the store turns out not to take writes
  };
  // The lines and the NOTIFYs of the zones one commit changed.
  void announce(std::vector<ZoneWatch::Event> events);
  // What the NOTIFYs of one commit came to, told in one line per secondary once all are done.
  struct NotifyBatch;
  struct NotifyJob {
    std::shared_ptr<NotifyBatch> batch;
    std::size_t target = 0;  // in config_.transfer.notify
    std::string zone;
    Rr soa;
  };
  // A NOTIFY waiting for its reply: what came from the secondary under its ID, and the timer
  // that the reply cuts short.
  struct NotifyWait {
    explicit NotifyWait(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::vector<Bytes> replies;
  };
  using NotifyKey = std::pair<asio::ip::udp::endpoint, std::uint16_t>;

  void queue_notify(NotifyJob job);
  asio::awaitable<void> notify(NotifyJob job);
  // The shared socket for `to`'s family, opened on first use; none while it cannot be opened.
  asio::ip::udp::socket* notify_socket(const asio::ip::udp::endpoint& to, asio::error_code& ec);
  asio::awaitable<void> receive_notify_replies(asio::ip::udp::socket& socket);
  std::uint16_t notify_id(const asio::ip::udp::endpoint& to);
  void notify_done(NotifyJob& job, int outcome);

  ServerConfig config_;
  // Before io_: the coroutines that io_ destroys on its way out take their entries out of it.
  std::map<NotifyKey, NotifyWait*> notify_waits_;
  asio::io_context io_{1};
  std::array<std::optional<asio::ip::udp::socket>, 2> notify_sockets_;  // IPv4, IPv6
  std::deque<NotifyJob> notify_queue_;
  std::size_t notify_in_flight_ = 0;
  StoreReader reader_;
  std::shared_ptr<DnssecKeys> keys_holder_;
  DnssecKeys::Reader keys_;  // read on this service's thread only
  History history_;
  ZoneWatch watch_;  // on this service's thread only
  bool watching_ = false;
  std::optional<db::StoreWriter> writer_;  // only while the serial policy raises serials
  std::map<std::string, PendingRaise, std::less<>> pending_;  // by zone name as stored
  bool raise_failing_ = false;  // the last raise failed: said once until one succeeds
  std::mt19937 random_;
  std::thread thread_;
};

// The NOTIFY message for a zone (RFC 1996 3.7): opcode 4, AA, the zone's SOA as question and
// as answer.
[[nodiscard]] Message notify_message(std::uint16_t id, const Rr& soa);

}  // namespace orvik::xfr
