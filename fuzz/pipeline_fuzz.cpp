// A whole query through the resolution pipeline, against a small seeded zone store and no
// forwarders, so nothing leaves the process.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/zone_store.hpp"
#include "dns/builders.hpp"
#include "dns/pipeline.hpp"
#include "log/log.hpp"
#include "utils/dns_utils.hpp"

namespace {

struct Fixture {
  orvik::ServerConfig config;

  Fixture() {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("orvik_pipeline_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string db = (dir / "zone.db").string();
    ::setenv("DNS_DB_PATH", db.c_str(), 1);
    ::setenv("DNS_FORWARDERS", "", 1);
    ::setenv("DNS_AUTHORITATIVE", "1", 1);
    ::setenv("DNSSEC_KEY_FILE", (dir / "missing.key").c_str(), 1);
    orvik::log::init("off", orvik::log::Style::Never);
    auto cfg = orvik::ServerConfig::from_env();
    if (!cfg) std::abort();
    config = *cfg;
    std::filesystem::remove(db);
    if (!orvik::init_db(db, "server.example", "192.0.2.1")) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const orvik::Bytes query(data, size);
  auto name = orvik::extract_domain(query);
  if (!name || size < 12) return 0;
  asio::io_context ctx;
  asio::co_spawn(ctx,
                 orvik::generate_dns_response(query, *name, fixture.config, orvik::Transport::Udp),
                 [&](std::exception_ptr e, orvik::Result<orvik::Message> reply) {
                   if (e) std::abort();
                   orvik::Message out =
                       reply ? std::move(*reply)
                             : orvik::build_servfail_response(query).value_or(orvik::Message{});
                   out = orvik::truncate_for_udp(std::move(out), orvik::udp_reply_limit(query));
                   if (out.size() > orvik::udp_reply_limit(query)) std::abort();
                 });
  ctx.run();
  return 0;
}
