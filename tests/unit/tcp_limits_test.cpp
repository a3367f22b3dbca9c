#include "handlers/tcp_limits.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvik {
namespace {

// Slots of a table of 3 in all, 2 per client; each slot's close is recorded by its name.
struct Table {
  std::shared_ptr<TcpConnections> connections = TcpConnections::make(3, 2);
  std::vector<std::string> closed;
  std::unique_ptr<TcpConnections::Slot> admit(const char* from, std::string name) {
    return connections->admit(asio::ip::make_address(from),
                              [this, name] { closed.push_back(name); });
  }
};

TEST(TcpConnections, PerClientBoundClosesTheNewConnection) {
  Table t;
  auto a = t.admit("192.0.2.1", "a");
  auto b = t.admit("192.0.2.1", "b");
  EXPECT_EQ(t.admit("192.0.2.1", "c"), nullptr);
  EXPECT_NE(t.admit("192.0.2.2", "d"), nullptr);
  EXPECT_TRUE(t.closed.empty());
  b.reset();
  EXPECT_NE(t.admit("192.0.2.1", "e"), nullptr);
}

TEST(TcpConnections, AtTheTotalTheLongestIdleMakesRoom) {
  Table t;
  auto a = t.admit("192.0.2.1", "a");
  auto b = t.admit("192.0.2.2", "b");
  auto c = t.admit("192.0.2.3", "c");
  // a asks and is answered: b has now been idle longest.
  a->busy();
  a->idle();
  auto d = t.admit("192.0.2.4", "d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(t.closed, std::vector<std::string>{"b"});
  EXPECT_TRUE(b->evicted());
  EXPECT_EQ(t.connections->open(), 3u);
  // A connection with a query in progress is never chosen; with every one busy, the new one
  // is refused.
  a->busy();
  c->busy();
  d->busy();
  EXPECT_EQ(t.admit("192.0.2.5", "e"), nullptr);
  EXPECT_EQ(t.closed, std::vector<std::string>{"b"});
  // The evicted slot's end frees nothing twice.
  b.reset();
  EXPECT_EQ(t.connections->open(), 3u);
  a.reset();
  EXPECT_EQ(t.connections->open(), 2u);
  EXPECT_NE(t.admit("192.0.2.2", "f"), nullptr);
}

TEST(TcpConnections, EvictionFreesTheVictimsClientBound) {
  Table t;
  auto a = t.admit("192.0.2.1", "a");
  auto b = t.admit("192.0.2.1", "b");
  auto c = t.admit("192.0.2.2", "c");
  // A newcomer from an address at its bound is refused before anything is closed for it.
  EXPECT_EQ(t.admit("192.0.2.1", "d"), nullptr);
  EXPECT_TRUE(t.closed.empty());
  // From another address, a (idle longest) goes; its address then has room again.
  auto e = t.admit("192.0.2.3", "e");
  EXPECT_EQ(t.closed, std::vector<std::string>{"a"});
  c->busy();
  e->busy();
  auto f = t.admit("192.0.2.1", "f");
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(t.closed, (std::vector<std::string>{"a", "b"}));
}

// Each loop keeps its own idle list; the one idle longest across them all makes room.
TEST(TcpConnections, TheLongestIdleOfEveryLoopMakesRoom) {
  Table t;
  auto& other = t.connections->shard();
  auto a = t.admit("192.0.2.1", "a");
  auto b = t.connections->admit(other, asio::ip::make_address("192.0.2.2"),
                                [&t] { t.closed.push_back("b"); });
  auto c = t.connections->admit(other, asio::ip::make_address("192.0.2.3"),
                                [&t] { t.closed.push_back("c"); });
  // a is answered: b, on the other loop, has been idle longest.
  a->busy();
  a->idle();
  auto d = t.admit("192.0.2.4", "d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(t.closed, std::vector<std::string>{"b"});
  // c is busy: a, on the first loop, goes next though the other loop's list comes first.
  c->busy();
  auto e = t.connections->admit(other, asio::ip::make_address("192.0.2.5"),
                                [&t] { t.closed.push_back("e"); });
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(t.closed, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(t.connections->open(), 3u);
  // The evicted end frees nothing twice.
  b.reset();
  a.reset();
  EXPECT_EQ(t.connections->open(), 3u);
  e.reset();
  c.reset();
  d.reset();
  EXPECT_EQ(t.connections->open(), 0u);
}

}  // namespace
}  // namespace orvik
