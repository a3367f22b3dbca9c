#include "config/config.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "config/key_file.hpp"
#include "log/log.hpp"
#include "support/env_guard.hpp"

namespace orvik {
namespace {

constexpr const char* kAllVars[] = {
    "DNS_BIND",
    "DNS_FORWARDERS",
    "DNS_FORWARD_ALLOW",
    "DNSSEC_KEY_FILE",
    "DNS_DB_PATH",
    "DNS_MAX_PACKET_SIZE",
    "DNS_AUTHORITATIVE",
    "DNS_NS_RECORDS",
    "DNS_DEFAULT_DOMAIN",
    "DNS_DEFAULT_IP",
    "DNS_UDP_PAYLOAD_SIZE",
    "DNS_MAX_FORWARDS",
    "DNS_TCP_MAX_CLIENTS",
    "DNS_TCP_MAX_PER_CLIENT",
    "DNS_METRICS_BIND",
    "DNS_TRANSFER_ALLOW",
    "DNS_NOTIFY",
    "DNS_TSIG_KEYS",
    "DNS_SERIAL_POLICY",
};

// The log lines at one level, without their time stamps: "LEVEL target] message".
std::vector<std::string> lines_at(const std::string& logs, std::string_view level) {
  std::vector<std::string> out;
  std::istringstream in(logs);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(' ', 1);
    if (at != std::string::npos && line.compare(at + 1, level.size(), level) == 0) {
      out.push_back(line.substr(at + 1));
    }
  }
  return out;
}

class ConfigTest : public ::testing::Test {
 protected:
  // Order matters: the variables are cleared before DNSSEC_KEY_FILE is set, since that name is in
  // kAllVars too, and the directory path must exist in dir_ before the key path is built from it.
  void SetUp() override {
    for (const char* v : kAllVars) env_.unset(v);
    // The process id and the test name make the path distinct, so tests running in parallel
    // processes do not delete or overwrite one another's key files.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvik_config_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // A key file that does not exist keeps the default run free of the working directory.
    env_.set("DNSSEC_KEY_FILE", (dir_ / "missing.key").string());
    // The sink keeps a reference to logs_, not a copy, so what from_env logs can be read back with
    // logs_.str(). Level "info" lets through both the INFO line of a loaded key and the ERROR line
    // of a failed one.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(logs_);
    log::init("info", log::Style::Never, sink_);
  }
  void TearDown() override {
    // Logging is set to "off" before the fixture goes away, because the sink writes into logs_,
    // which is destroyed with it.
    log::init("off", log::Style::Never, sink_);
    std::filesystem::remove_all(dir_);
  }

  // For tests where from_env must succeed. EXPECT is used because gtest's ASSERT macros need a
  // function returning void; after a failure the caller gets a default ServerConfig and goes on,
  // instead of dereferencing an empty result.
  ServerConfig load() {
    auto cfg = ServerConfig::from_env();
    EXPECT_TRUE(cfg.has_value());
    return cfg ? *cfg : ServerConfig{};
  }

  // Writes the contents byte for byte and returns the path. The stream is a temporary, so the file
  // is flushed and closed at the end of that statement, before from_env can read it. A second call
  // truncates the same K.key.
  std::filesystem::path write_key(const std::string& contents) {
    auto path = dir_ / "K.key";
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  test::EnvGuard env_;
  std::filesystem::path dir_;
  // Declared before sink_, which refers to it: members are destroyed in reverse order, so the
  // fixture's pointer to the sink goes first.
  std::ostringstream logs_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(ConfigTest, DefaultsWhenNothingIsSet) {
  env_.unset("DNSSEC_KEY_FILE");
  const auto cfg = load();
  EXPECT_EQ(cfg.bind_addr.to_string(), "0.0.0.0:53");
  ASSERT_EQ(cfg.forwarders.size(), 3u);
  EXPECT_EQ(cfg.forwarders[0].to_string(), "8.8.8.8:53");
  EXPECT_EQ(cfg.forwarders[1].to_string(), "1.1.1.1:53");
  EXPECT_EQ(cfg.forwarders[2].to_string(), "9.9.9.9:53");
  EXPECT_EQ(cfg.db_path, "dns.db");
  EXPECT_EQ(cfg.max_packet_size, 4096u);
  EXPECT_FALSE(cfg.authoritative);
  EXPECT_EQ(cfg.ns_records,
            (std::vector<std::string>{"ns1.server.example.", "ns2.server.example."}));
  EXPECT_EQ(cfg.default_domain, "server.example");
  EXPECT_EQ(cfg.default_ip, "<your-public-ip4-here>");
  EXPECT_EQ(cfg.udp_payload_size, 1232u);
  EXPECT_EQ(cfg.max_forwards, 1024u);
  ASSERT_EQ(cfg.ds_records.size(), 1u);
  EXPECT_EQ(cfg.ds_records[0].size(), 96u);
  EXPECT_TRUE(cfg.ds_records[0].starts_with("server.example. IN DS 24550 8 2 "));
  // The default key file is not in the test's working directory: a choice, not a fault.
  EXPECT_TRUE(cfg.dnssec_keys.empty());
  EXPECT_EQ(lines_at(logs_.str(), "INFO"),
            (std::vector<std::string>{"INFO  orvik_dns_server::config] No DNSSEC key file at the "
                                      "default path Kserver.example.+008+24550.key: no DNSKEY "
                                      "served"}))
      << logs_.str();
  EXPECT_EQ(lines_at(logs_.str(), "ERROR"), std::vector<std::string>{}) << logs_.str();
  EXPECT_EQ(lines_at(logs_.str(), "WARN"), std::vector<std::string>{}) << logs_.str();
}

TEST_F(ConfigTest, BindAddressForms) {
  struct Case {
    std::string_view why;
    const char* value;
    const char* expected;  // nullptr: from_env fails
  };
  const Case cases[] = {
      {"ipv4 with port", "127.0.0.1:5353", "127.0.0.1:5353"},
      {"bracketed ipv6", "[::1]:5353", "[::1]:5353"},
      {"no port", "127.0.0.1", nullptr},
      {"leading space", " 0.0.0.0:53", nullptr},
      {"trailing space", "0.0.0.0:53 ", nullptr},
      {"host name", "localhost:53", nullptr},
      {"port too large", "127.0.0.1:65536", nullptr},
      {"unbracketed ipv6", "::1:53", nullptr},
      {"short ipv4", "127.1:53", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    env_.set("DNS_BIND", c.value);
    logs_.str("");
    auto cfg = ServerConfig::from_env();
    if (c.expected) {
      ASSERT_TRUE(cfg.has_value());
      EXPECT_EQ(cfg->bind_addr.to_string(), c.expected);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().debug(), "Config(\"Invalid DNS_BIND address\")");
      // DNS_BIND is read first: nothing else has been read, and its own line is the only one.
      EXPECT_EQ(lines_at(logs_.str(), ""),
                std::vector<std::string>{"ERROR orvik_dns_server::config] DNS_BIND=\"" +
                                         std::string(c.value) +
                                         "\": expected a.b.c.d:port or [v6]:port"});
    }
  }
}

TEST_F(ConfigTest, ForwarderLists) {
  struct Case {
    std::string_view why;
    const char* value;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"bad piece dropped, order kept",
       " 1.1.1.1:53 , not-an-address,  9.9.9.9:53 ",
       {"1.1.1.1:53", "9.9.9.9:53"}},
      {"no port", "8.8.8.8", {}},
      {"empty", "", {}},
      {"ipv6 resolver", "[::1]:5300", {"[::1]:5300"}},
      {"tab and newline trimmed", "\t127.0.0.1:5300\n", {"127.0.0.1:5300"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    env_.set("DNS_FORWARDERS", c.value);
    std::vector<std::string> got;
    for (const auto& f : load().forwarders) got.push_back(f.to_string());
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(ConfigTest, ForwardAllowForms) {
  struct Case {
    std::string_view why;
    const char* value;  // nullptr: unset
    const char* client;
    bool may_forward;
  };
  const Case cases[] = {
      {"default: loopback", nullptr, "127.0.0.53", true},
      {"default: v6 loopback", nullptr, "::1", true},
      {"default: 10/8", nullptr, "10.1.2.3", true},
      {"default: 172.16/12", nullptr, "172.31.0.1", true},
      {"default: 192.168/16", nullptr, "192.168.7.7", true},
      {"default: 169.254/16", nullptr, "169.254.0.1", true},
      {"default: fc00::/7", nullptr, "fd00::1", true},
      {"default: fe80::/10", nullptr, "fe80::1", true},
      {"default: a v4-mapped private client", nullptr, "::ffff:192.168.0.1", true},
      {"default: not the shared block of RFC 6598", nullptr, "100.64.0.1", false},
      {"default: not a public address", nullptr, "198.51.100.1", false},
      {"default: not a public v6 address", nullptr, "2001:db8::1", false},
      {"listed", "198.51.100.0/24", "198.51.100.1", true},
      {"a list replaces the default", "198.51.100.0/24", "127.0.0.1", false},
      {"empty: nobody", "", "127.0.0.1", false},
      {"any", "any", "203.0.113.1", true},
  };
  env_.set("DNS_FORWARDERS", "127.0.0.1:5300");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.value != nullptr) {
      env_.set("DNS_FORWARD_ALLOW", c.value);
    } else {
      env_.unset("DNS_FORWARD_ALLOW");
    }
    EXPECT_EQ(load().may_forward(asio::ip::make_address(c.client)), c.may_forward);
  }
  // With nothing to forward to, no client may have queries forwarded.
  env_.set("DNS_FORWARDERS", "");
  env_.set("DNS_FORWARD_ALLOW", "any");
  EXPECT_FALSE(load().may_forward(asio::ip::make_address("127.0.0.1")));
}

TEST_F(ConfigTest, ForwardAllowAnyWarnsOnce) {
  env_.set("DNS_FORWARDERS", "127.0.0.1:5300");
  env_.set("DNS_FORWARD_ALLOW", "any");
  (void)load();
  const std::string text = logs_.str();
  const std::string line =
      "WARN  orvik_dns_server::config] DNS_FORWARD_ALLOW=any: this server is an open resolver, "
      "forwarding queries for every client";
  const auto at = text.find(line);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
  logs_.str("");
  env_.set("DNS_FORWARD_ALLOW", "127.0.0.1");
  (void)load();
  EXPECT_EQ(logs_.str().find("open resolver"), std::string::npos) << logs_.str();
}

TEST_F(ConfigTest, ForwardAllowBadPieceStopsTheStart) {
  env_.set("DNS_FORWARD_ALLOW", " 10.0.0.0/8 , localhost ");
  const auto cfg = ServerConfig::from_env();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().debug(), "Config(\"Invalid DNS_FORWARD_ALLOW\")");
  EXPECT_NE(logs_.str().find("ERROR orvik_dns_server::config] DNS_FORWARD_ALLOW=\" 10.0.0.0/8 , "
                             "localhost \": \"localhost\" is not an address, addr/len, any or "
                             "empty"),
            std::string::npos)
      << logs_.str();
}

TEST_F(ConfigTest, ForwarderPiecesDroppedSayWhatToWrite) {
  struct Case {
    std::string_view why;
    const char* value;
    std::vector<std::string> warns;  // after `DNS_FORWARDERS="<value>": `
  };
  const Case cases[] = {
      {"ipv4 without a port",
       "1.1.1.1",
       {"\"1.1.1.1\" has no port; dropped (write 1.1.1.1:53)",
        "no resolver left; forwarding is off"}},
      {"ipv6 without a port, bare and bracketed",
       "::1, [2001:db8::1], 9.9.9.9:53",
       {"\"::1\" has no port; dropped (write [::1]:53)",
        "\"[2001:db8::1]\" has no port; dropped (write [2001:db8::1]:53)"}},
      {"not an address",
       "resolver.example:53",
       {"\"resolver.example:53\" is not an address with a port (a.b.c.d:port or [v6]:port); "
        "dropped",
        "no resolver left; forwarding is off"}},
      {"an empty piece",
       "1.1.1.1:53,",
       {"\"\" is not an address with a port (a.b.c.d:port or [v6]:port); dropped"}},
      {"a v4 address in brackets is no v6 address",
       "[1.1.1.1]",
       {"\"[1.1.1.1]\" is not an address with a port (a.b.c.d:port or [v6]:port); dropped",
        "no resolver left; forwarding is off"}},
      {"empty: a choice, no line", "", {}},
      {"all usable: no line", "1.1.1.1:53,[::1]:5300", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    env_.set("DNS_FORWARDERS", c.value);
    logs_.str("");
    (void)load();
    std::vector<std::string> want;
    for (const auto& w : c.warns) {
      want.push_back("WARN  orvik_dns_server::config] DNS_FORWARDERS=\"" + std::string(c.value) +
                     "\": " + w);
    }
    EXPECT_EQ(lines_at(logs_.str(), "WARN"), want);
  }
}

// Each value that stops start-up: one Error line naming the variable, quoting the value and
// saying what is wrong and what was expected, then the Config error of the final line.
TEST_F(ConfigTest, StartUpErrorsSayWhatToFix) {
  struct Case {
    const char* var;
    const char* value;
    std::string_view why;
    std::string_view final_text;
  };
  const Case cases[] = {
      {"DNS_BIND", "127.0.0.1", "expected a.b.c.d:port or [v6]:port", "Invalid DNS_BIND address"},
      {"DNS_BIND", "localhost:53", "expected a.b.c.d:port or [v6]:port",
       "Invalid DNS_BIND address"},
      {"DNS_METRICS_BIND", "", "expected a.b.c.d:port or [v6]:port", "Invalid DNS_METRICS_BIND"},
      {"DNS_METRICS_BIND", "::1:9100", "expected a.b.c.d:port or [v6]:port",
       "Invalid DNS_METRICS_BIND"},
      {"DNS_UDP_PAYLOAD_SIZE", "4097", "expected a plain decimal from 512 to 4096",
       "Invalid DNS_UDP_PAYLOAD_SIZE"},
      {"DNS_UDP_PAYLOAD_SIZE", "+1232", "expected a plain decimal from 512 to 4096",
       "Invalid DNS_UDP_PAYLOAD_SIZE"},
      {"DNS_MAX_FORWARDS", "0", "expected a plain decimal from 1 to 65535",
       "Invalid DNS_MAX_FORWARDS"},
      {"DNS_TCP_MAX_CLIENTS", "5k", "expected a plain decimal from 1 to 65535",
       "Invalid DNS_TCP_MAX_CLIENTS"},
      {"DNS_TCP_MAX_PER_CLIENT", " 5", "expected a plain decimal from 1 to 65535",
       "Invalid DNS_TCP_MAX_PER_CLIENT"},
      {"DNS_TRANSFER_ALLOW", "localhost",
       "\"localhost\" is not addr or addr/len (an IPv4 or IPv6 address, no host name or port)",
       "Invalid DNS_TRANSFER_ALLOW"},
      {"DNS_TRANSFER_ALLOW", "127.0.0.1, 10.0.0.0/33",
       "\"10.0.0.0/33\" is not addr or addr/len (len a decimal from 0 to 32)",
       "Invalid DNS_TRANSFER_ALLOW"},
      {"DNS_TRANSFER_ALLOW", "::1/+64",
       "\"::1/+64\" is not addr or addr/len (len a decimal from 0 to 128)",
       "Invalid DNS_TRANSFER_ALLOW"},
      {"DNS_TRANSFER_ALLOW", "127.0.0.1,", "an empty piece is not addr or addr/len",
       "Invalid DNS_TRANSFER_ALLOW"},
      {"DNS_NOTIFY", "127.0.0.1:7220 key=nokey", "no key \"nokey\" in DNS_TSIG_KEYS",
       "Invalid DNS_NOTIFY"},
      {"DNS_NOTIFY", "127.0.0.1", "\"127.0.0.1\" is not a.b.c.d:port or [v6]:port",
       "Invalid DNS_NOTIFY"},
      {"DNS_NOTIFY", "127.0.0.1:0", "\"127.0.0.1:0\" has port 0", "Invalid DNS_NOTIFY"},
      {"DNS_NOTIFY", "[::1]:5300 color=red", "\"color=red\" after the address is not key=<name>",
       "Invalid DNS_NOTIFY"},
      {"DNS_NOTIFY", "127.0.0.1:53 key=", "\"\" is not a usable key name", "Invalid DNS_NOTIFY"},
      {"DNS_NOTIFY", "127.0.0.1:53,",
       "an empty piece; expected a.b.c.d:port or [v6]:port, optionally followed by key=<name>",
       "Invalid DNS_NOTIFY"},
      {"DNS_SERIAL_POLICY", "x", "expected keep, increment, unixtime or dateserial",
       "Invalid DNS_SERIAL_POLICY"},
      {"DNS_SERIAL_POLICY", "Increment", "expected keep, increment, unixtime or dateserial",
       "Invalid DNS_SERIAL_POLICY"},
      {"DNS_SERIAL_POLICY", "", "expected keep, increment, unixtime or dateserial",
       "Invalid DNS_SERIAL_POLICY"},
  };
  env_.set("DNSSEC_KEY_FILE", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    env_.set(c.var, c.value);
    logs_.str("");
    const auto cfg = ServerConfig::from_env();
    env_.unset(c.var);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().debug(), "Config(" + debug_quote(c.final_text) + ")");
    EXPECT_EQ(lines_at(logs_.str(), "ERROR"),
              std::vector<std::string>{"ERROR orvik_dns_server::config] " + std::string(c.var) +
                                       "=\"" + c.value + "\": " + std::string(c.why)});
  }
}

TEST_F(ConfigTest, SerialPolicyForms) {
  EXPECT_EQ(load().serial_policy, SerialPolicy::Keep);
  const std::pair<const char*, SerialPolicy> cases[] = {
      {"keep", SerialPolicy::Keep},
      {"increment", SerialPolicy::Increment},
      {"unixtime", SerialPolicy::Unixtime},
      {"dateserial", SerialPolicy::Dateserial},
  };
  for (const auto& [value, policy] : cases) {
    SCOPED_TRACE(value);
    env_.set("DNS_SERIAL_POLICY", value);
    EXPECT_EQ(load().serial_policy, policy);
    EXPECT_EQ(serial_policy_name(policy), value);
  }
}

TEST_F(ConfigTest, PacketSizeForms) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  };
  // A value that does not parse falls back to 4096 instead of failing. A leading plus is allowed,
  // white space is not. 18446744073709551615 is the largest 64-bit value and is kept; one more
  // overflows and gives the default. No range is applied, so 0 and 65536 pass through.
  const Case cases[] = {
      {"+512", 512},
      {"0", 0},
      {"65536", 65536},
      {"-1", 4096},
      {" 512", 4096},
      {"512a", 4096},
      {"", 4096},
      {"+", 4096},
      {"18446744073709551616", 4096},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env_.set("DNS_MAX_PACKET_SIZE", c.value);
    EXPECT_EQ(load().max_packet_size, c.expected);
  }
}

// A bounded plain decimal: the value, or nothing where from_env must fail.
struct BoundedCase {
  const char* value;
  // In the tables below, {} stands for nullopt, the case where loading must fail.
  std::optional<std::uint32_t> expected;
};

TEST_F(ConfigTest, UdpPayloadSizeForms) {
  // The accepted range is 512 to 4096, both ends included, so 511 and 4097 fail. Just digits may
  // appear: a sign, white space or a trailing line feed is refused. A leading zero does not mean
  // octal: "01400" is 1400.
  const BoundedCase cases[] = {
      {"512", 512}, {"4096", 4096}, {"1232", 1232}, {"01400", 1400},
      {"511", {}},  {"4097", {}},   {"0", {}},      {"65536", {}},
      {"", {}},     {"+1232", {}},  {" 1232", {}},  {"1232 ", {}},
      {"-1", {}},   {"0x400", {}},  {"1232\n", {}}, {"99999999999999999999999", {}},
      {"1e3", {}},  {"1,232", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env_.set("DNS_UDP_PAYLOAD_SIZE", c.value);
    const auto cfg = ServerConfig::from_env();
    if (c.expected) {
      // gtest evaluates the streamed text only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(cfg.has_value()) << cfg.error().debug();
      EXPECT_EQ(cfg->udp_payload_size, *c.expected);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().debug(), "Config(\"Invalid DNS_UDP_PAYLOAD_SIZE\")");
    }
  }
}

TEST_F(ConfigTest, MaxForwardsForms) {
  // The range is 1 to 65535. 4294967297 is 2^32 + 1 and would become 1, a valid number, if it were
  // cut to 32 bits, so it has to be refused as too large before any narrowing.
  const BoundedCase cases[] = {
      {"1", 1},      {"65535", 65535},   {"1024", 1024}, {"007", 7}, {"0", {}},
      {"65536", {}}, {"4294967297", {}}, {"", {}},       {"+5", {}}, {" 5", {}},
      {"5 ", {}},    {"-5", {}},         {"5k", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env_.set("DNS_MAX_FORWARDS", c.value);
    const auto cfg = ServerConfig::from_env();
    if (c.expected) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().debug();
      EXPECT_EQ(cfg->max_forwards, *c.expected);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().debug(), "Config(\"Invalid DNS_MAX_FORWARDS\")");
    }
  }
}

TEST_F(ConfigTest, TcpBoundForms) {
  const BoundedCase cases[] = {
      {"1", 1}, {"65535", 65535}, {"007", 7}, {"0", {}},  {"65536", {}},
      {"", {}}, {"+5", {}},       {" 5", {}}, {"-5", {}}, {"5k", {}},
  };
  // Both variables follow the same rules, so one table serves them; the name also goes into the
  // expected error text.
  for (const char* var : {"DNS_TCP_MAX_CLIENTS", "DNS_TCP_MAX_PER_CLIENT"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(var) + "=" + c.value);
      env_.set(var, c.value);
      const auto cfg = ServerConfig::from_env();
      // Unset right after the load, before an assertion can leave the test. Otherwise the last
      // value of the first variable, "5k", would still make from_env fail while the second is
      // tested.
      env_.unset(var);
      if (c.expected) {
        ASSERT_TRUE(cfg.has_value()) << cfg.error().debug();
        const bool total = std::string_view(var) == "DNS_TCP_MAX_CLIENTS";
        EXPECT_EQ(total ? cfg->tcp_max_clients : cfg->tcp_max_per_client, *c.expected);
        // The flag records that the number came from the environment. The DescriptorLimit cases
        // set it too, to mark a bound as explicit.
        EXPECT_TRUE(total ? cfg->tcp_max_clients_set : cfg->tcp_max_per_client_set);
      } else {
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().debug(), "Config(\"Invalid " + std::string(var) + "\")");
      }
    }
  }
}

// A plain TEST, since the function works on a ServerConfig built here and needs neither
// environment nor log.
TEST(DescriptorLimit, BoundsFollowTheLimit) {
  struct Case {
    std::string_view why;
    std::uint64_t descriptors;
    // An absent value leaves both the field and its flag at their defaults, so the bound is
    // expected to be derived from the descriptor count.
    std::optional<std::uint32_t> tcp_total, per_client, forwards;  // set explicitly
    std::uint32_t want_total, want_per_client, want_forwards;
  };
  // The results fit a reserve of 64 descriptors. With 1024, 960 remain: 480 for TCP and 480 for
  // forwards. The per-client bound is an eighth of the total but at least 64: 2016 / 8 = 252,
  // while 480 / 8 = 60 is raised to 64. With 1 << 20 the total stops at 65535, which gives 8191
  // per client. A count of 40 is below the reserve, so the minimum of 8 applies.
  const Case cases[] = {
      {"1,024: half of 960, the rest forwards", 1024, {}, {}, {}, 480, 64, 480},
      {"256: 96 connections, 96 forwards", 256, {}, {}, {}, 96, 64, 96},
      {"a large limit: forwards stop at 1,024", 1 << 20, {}, {}, {}, 65535, 8191, 1024},
      {"below the reserve: at least 8 of each", 40, {}, {}, {}, 8, 64, 8},
      {"explicit forwards within the room kept", 4096, {}, {}, 2000, 2016, 252, 2000},
      {"explicit forwards above the room lowered", 256, {}, {}, 1000, 96, 64, 96},
      {"explicit TCP total leaves the rest to forwards", 1024, 100, {}, {}, 100, 64, 860},
      {"explicit per-client bound kept", 1024, {}, 3, {}, 480, 3, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ServerConfig cfg;
    // The comma operator puts both assignments under the if, so value and flag change together.
    // The number alone would not tell an explicit bound from a default.
    if (c.tcp_total) cfg.tcp_max_clients = *c.tcp_total, cfg.tcp_max_clients_set = true;
    if (c.per_client) cfg.tcp_max_per_client = *c.per_client, cfg.tcp_max_per_client_set = true;
    if (c.forwards) cfg.max_forwards = *c.forwards, cfg.max_forwards_set = true;
    apply_descriptor_limit(cfg, c.descriptors);
    EXPECT_EQ(cfg.tcp_max_clients, c.want_total);
    EXPECT_EQ(cfg.tcp_max_per_client, c.want_per_client);
    EXPECT_EQ(cfg.max_forwards, c.want_forwards);
  }
}

TEST_F(ConfigTest, BoundedNumbersNotUtf8CountAsUnset) {
  // Bytes that are not UTF-8 count as unset and give the default, whereas readable text such as
  // "12x" would make from_env fail for these two variables.
  env_.set("DNS_UDP_PAYLOAD_SIZE", "12\xff");
  env_.set("DNS_MAX_FORWARDS", "\xff");
  const auto cfg = load();
  EXPECT_EQ(cfg.udp_payload_size, 1232u);
  EXPECT_EQ(cfg.max_forwards, 1024u);
}

TEST_F(ConfigTest, AuthoritativeFlagForms) {
  struct Case {
    const char* value;
    bool expected;
  };
  // True is "1" or the word "true" in any letter case, matched whole and untrimmed. Other text,
  // the empty string included, means false and is not an error.
  const Case cases[] = {{"1", true},      {"true", true}, {"TRUE", true}, {"tRuE", true},
                        {"yes", false},   {"01", false},  {"0", false},   {"true ", false},
                        {" true", false}, {"on", false},  {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env_.set("DNS_AUTHORITATIVE", c.value);
    EXPECT_EQ(load().authoritative, c.expected);
  }
}

TEST_F(ConfigTest, NameServerLists) {
  // Pieces are trimmed but empty ones are kept, unlike in the forwarder list. An empty value
  // therefore gives one empty name, not the two default servers.
  env_.set("DNS_NS_RECORDS", "a, ,b");
  EXPECT_EQ(load().ns_records, (std::vector<std::string>{"a", "", "b"}));
  env_.set("DNS_NS_RECORDS", "");
  EXPECT_EQ(load().ns_records, (std::vector<std::string>{""}));
  env_.set("DNS_NS_RECORDS", "ns1.example.org.");
  EXPECT_EQ(load().ns_records, (std::vector<std::string>{"ns1.example.org."}));
}

TEST_F(ConfigTest, PlainTextVariablesUsedUnchanged) {
  // A variable set to an empty string is still set: the path becomes empty instead of falling back
  // to dns.db.
  env_.set("DNS_DB_PATH", "");
  env_.set("DNS_DEFAULT_DOMAIN", "Example.ORG.");
  env_.set("DNS_DEFAULT_IP", " 192.0.2.1 ");
  const auto cfg = load();
  EXPECT_EQ(cfg.db_path, "");
  EXPECT_EQ(cfg.default_domain, "Example.ORG.");
  EXPECT_EQ(cfg.default_ip, " 192.0.2.1 ");
}

TEST_F(ConfigTest, InvalidUtf8CountsAsAbsent) {
  // The dot ends the \xff escape, as it is not a hexadecimal digit; a letter from a to f there
  // would be read as part of it.
  env_.set("DNS_DB_PATH", "bad\xff.db");
  EXPECT_EQ(load().db_path, "dns.db");
}

TEST_F(ConfigTest, KeyFileIsTrimmedAndLoggedOnEveryRead) {
  const auto path = write_key("\n\n  example.com. IN DNSKEY 257 3 8\n  AwEAAQ==  \n\n");
  env_.set("DNSSEC_KEY_FILE", path.string());
  const auto cfg = load();
  ASSERT_EQ(cfg.dnssec_keys.size(), 1u);
  // The key's lines go on without parentheses; the record is kept as one line.
  EXPECT_EQ(cfg.dnssec_keys[0], "example.com. IN DNSKEY 257 3 8 AwEAAQ==");
  (void)load();
  // Two spaces follow INFO, which pads the level to the width of ERROR.
  const std::string line =
      "INFO  orvik_dns_server::config] Loaded DNSSEC key from " + path.string();
  const std::string out = logs_.str();
  const auto first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  // Searching from first + 1 skips the match already found, so a hit here is a second log line.
  EXPECT_NE(out.find(line, first + 1), std::string::npos) << "second read logs again";
}

// Three outcomes are covered. A record that parses is stored in one normal form, without comments
// or TTL and with the class IN. Text that does not parse is logged as an error yet still stored,
// so dnssec_keys has one entry, even an empty one. A failed read stores nothing.
TEST_F(ConfigTest, KeyFileEdgeCases) {
  struct Case {
    std::string_view why;
    std::string contents;
    // Empty: "Loaded DNSSEC key from" is logged; else the reason in the Error line.
    std::string_view problem;
    std::vector<std::string> keys;
  };
  const std::string key =
      "AwEAAaz/tAm8yTn4Mfeh5eyI96WSVexTBAvkMgJzkKTOiW1vkIbzxeF3+/"
      "4RgWOq7HrxRixHlFlExOLAJr5emLvN7SWXgnLh4+"
      "B5xQlNVz8Og8kvArMtNROxVQuCaSnIDdD5LKyWbRd2n9WGe2R8PzgCmr3EgVLrjyBxWezF0jLHwVN8efS3rCj/"
      "EWgvIWgb9tarpVUDK/b58Da+sqqls3eNbuv7pr+eoZG+SrDK6nWeL3c6H5Apxz7LjVc1uTIdsIXxuOLYA4/"
      "ilBmSVIzuDWfdRUfhHdY6+cn8HFRm+2hM8AnXGXws9555KrUB5qihylGa8subX2Nn6UwNR1AkUTV74bU=";
  const std::string bare = "example.com. IN DNSKEY 257 3 8 " + key;
  // Key text spread over two lines is joined with one space, so the stored record keeps the break
  // at character 100 as a separator.
  const std::string split =
      "example.com. IN DNSKEY 257 3 8 " + key.substr(0, 100) + " " + key.substr(100);
  const Case cases[] = {
      {"bare one-line form", bare + "\n", "", {bare}},
      {"dnssec-keygen: comment lines, TTL before the class",
       "; This is a key-signing key, keyid 46262, for example.com.\n"
       "; Created: 20261225120000 (Fri Dec 25 12:00:00 2026)\n"
       "example.com. 3600 IN DNSKEY 257 3 8 " +
           key + "\n",
       "",
       {bare}},
      {"ldns-keygen: trailing comment with parentheses in it",
       "example.com.\tIN\tDNSKEY\t257 3 8 " + key + " ;{id = 46262 (ksk), size = 2048b}\n",
       "",
       {bare}},
      {"class before the TTL, no class at all",
       "example.com. IN 300 DNSKEY 257 3 8 " + key + "\n",
       "",
       {bare}},
      {"no class", "example.com. 300 DNSKEY 257 3 8 " + key + "\n", "", {bare}},
      {"parentheses over several lines with comments inside",
       "$TTL 3600\nexample.com. IN DNSKEY 257 3 8 ( ; KSK\n  " + key.substr(0, 100) +
           " ; first half\n  " + key.substr(100) + " )\n",
       "",
       {split}},
      {"another record before the key", "example.com. IN NS ns1.example.com.\n" + bare, "", {bare}},
      {"empty file: no record, nothing served", "", "no DNSKEY record", {""}},
      {"comments only", "; nothing here\n", "no DNSKEY record", {"; nothing here"}},
      {"unbalanced parentheses",
       "example.com. IN DNSKEY ( 257 3 8 " + key,
       "unbalanced parentheses",
       {"example.com. IN DNSKEY ( 257 3 8 " + key}},
      {"a bad field: the record is kept, so DNSKEY queries get SERVFAIL",
       "example.com. IN DNSKEY 257 3 x " + key,
       "Invalid algorithm: x",
       {"example.com. IN DNSKEY 257 3 x " + key}},
      {"a key that is not Base64",
       "example.com. IN DNSKEY 257 3 8 AwEAAa==",
       "invalid last symbol",
       {"example.com. IN DNSKEY 257 3 8 AwEAAa=="}},
      {"invalid utf-8 is a failed read", "abc\xff", "stream did not contain valid UTF-8", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto path = write_key(c.contents);
    env_.set("DNSSEC_KEY_FILE", path.string());
    // The cases share one path, so a "Loaded" line left from an earlier case would satisfy, or
    // break, the checks of this one.
    logs_.str("");
    const auto cfg = load();
    EXPECT_EQ(cfg.dnssec_keys, c.keys);
    const std::string out = logs_.str();
    if (c.problem.empty()) {
      EXPECT_NE(out.find("INFO  orvik_dns_server::config] Loaded DNSSEC key from " + path.string()),
                std::string::npos)
          << out;
    } else {
      // The reason is matched as the start of the text after the path; the log line may go on
      // after it.
      EXPECT_NE(out.find("ERROR orvik_dns_server::config] Failed to load DNSSEC key from " +
                         path.string() + ": " + std::string(c.problem)),
                std::string::npos)
          << out;
      EXPECT_EQ(out.find("Loaded DNSSEC key"), std::string::npos) << out;
    }
  }
}

TEST_F(ConfigTest, UnreadableKeyPathIsAFailedRead) {
  struct Case {
    std::string_view why;
    std::filesystem::path path;
    std::string_view reason;
  };
  // Unlike an empty regular file, which stores one empty record, these paths store none. The first
  // two reasons carry the Linux error numbers. The device is refused for its type, although it
  // could be opened and read.
  const Case cases[] = {
      {"a directory", dir_, "Is a directory (os error 21)"},
      {"a directory that does not exist", dir_ / "none" / "K.key",
       "No such file or directory (os error 2)"},
      {"a device", "/dev/null", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    env_.set("DNSSEC_KEY_FILE", c.path.string());
    logs_.str("");
    const auto cfg = load();
    EXPECT_TRUE(cfg.dnssec_keys.empty());
    EXPECT_NE(logs_.str().find("ERROR orvik_dns_server::config] Failed to load DNSSEC key from " +
                               c.path.string() + ": " + std::string(c.reason)),
              std::string::npos)
        << logs_.str();
  }
}

TEST_F(ConfigTest, EmptyKeyFileSettingMeansNoKey) {
  env_.set("DNSSEC_KEY_FILE", "");
  EXPECT_TRUE(load().dnssec_keys.empty());
  EXPECT_EQ(lines_at(logs_.str(), ""),
            std::vector<std::string>{"INFO  orvik_dns_server::config] No DNSSEC key file "
                                     "(DNSSEC_KEY_FILE is empty): no DNSKEY served"});
}

// A reload keeps what works: only a usable key replaces a usable key.
TEST_F(ConfigTest, ReloadKeepsTheServedKeyWhenTheFileFails) {
  const std::string good = "server.example. IN DNSKEY 257 3 8 AwEAAQ==";
  const std::string other = "server.example. IN DNSKEY 256 3 13 AQIDBA==";
  struct Case {
    std::string_view why;
    DnssecKeys::Texts before;
    std::optional<std::string> file;  // nothing: no file at the path
    DnssecKeys::Texts after;
    std::string_view line;  // after the path
  };
  const Case cases[] = {
      {"a usable key replaces the one served", {good}, other + "\n", {other}, ""},
      {"a bad field keeps the key served",
       {good},
       "server.example. IN DNSKEY 256 3 x AQID\n",
       {good},
       ": Invalid algorithm: x; keeping the key loaded before"},
      {"no record keeps it",
       {good},
       "; nothing\n",
       {good},
       ": no DNSKEY record; keeping the key loaded before"},
      {"a missing file keeps it",
       {good},
       std::nullopt,
       {good},
       ": No such file or directory (os error 2); keeping the key loaded before"},
      {"nothing served before: taken as at start-up",
       {},
       "server.example. IN DNSKEY 256 3 x AQID\n",
       {"server.example. IN DNSKEY 256 3 x AQID"},
       ": Invalid algorithm: x"},
      {"an unusable key before: a usable one replaces it",
       {"server.example. IN DNSKEY 256 3 x AQID"},
       good,
       {good},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto path = dir_ / "K.key";
    std::filesystem::remove(path);
    if (c.file) std::ofstream(path, std::ios::binary) << *c.file;
    env_.set("DNSSEC_KEY_FILE", path.string());
    DnssecKeys keys(c.before);
    logs_.str("");
    reload_dnssec_keys(keys);
    DnssecKeys::Reader reader(keys);
    EXPECT_EQ(reader.get(), c.after);
    EXPECT_EQ(keys.loaded(),
              c.after == DnssecKeys::Texts{good} || c.after == DnssecKeys::Texts{other});
    const std::string want =
        c.line.empty() ? "INFO  orvik_dns_server::config] Loaded DNSSEC key from " + path.string()
                       : "ERROR orvik_dns_server::config] Failed to load DNSSEC key from " +
                             path.string() + std::string(c.line);
    EXPECT_EQ(lines_at(logs_.str(), ""), std::vector<std::string>{want});
  }
}

TEST(DnssecKeysLoaded, OnlyAUsableRecordCounts) {
  EXPECT_FALSE(DnssecKeys({}).loaded());
  EXPECT_FALSE(DnssecKeys({""}).loaded());
  EXPECT_FALSE(DnssecKeys({"server.example. IN DNSKEY 256 3 x AQID"}).loaded());
  DnssecKeys keys({"server.example. IN DNSKEY 257 3 8 AwEAAQ=="});
  EXPECT_TRUE(keys.loaded());
  keys.replace({});
  EXPECT_FALSE(keys.loaded());
}

TEST_F(ConfigTest, MissingKeyFileIsNotAFailure) {
  // Uses the path to missing.key set by SetUp, which no test creates.
  auto cfg = ServerConfig::from_env();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->dnssec_keys.empty());
  EXPECT_NE(logs_.str().find("missing.key: No such file or directory"), std::string::npos)
      << logs_.str();
}

}  // namespace
}  // namespace orvik
