// Channel pools, connections and the connection table. The pools' channels are fakes
// that never touch the network; the clock of the slot deadlines is moved by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "connection.h"
#include "log_lines.h"
#include "proto-error.h"
#include "proxy-channel.h"
#include "test_support.h"
#include "tunnel-channel.h"

namespace {

// A slot pairs a channel pointer with its deadline. Slots are handed out by value, so a change to
// one reaches the pool only through push or update.
typedef Connection::ChannelStat Slot;

// Remembers which route records it was made for and counts its life cycle. The counters are atomic
// because pools are also refilled on threads other than the test's.
class FakeChannel : public Channel {
 public:
  FakeChannel(bool p = false, bool t = false) : Channel(81920), proxy(p), tunnel(t) { ++created; }
  ~FakeChannel() override { ++destroyed; }
  // Counts calls, not changes of state: closing a closed channel counts again.
  void Close() override {
    ++closes;
    Channel::Close();
  }
  // The counters are static and outlive a test, so they are zeroed in SetUp. Tests can then expect
  // absolute numbers, such as 4 created for one pool and 8 after a reset.
  static void ResetCounts() {
    created = 0;
    destroyed = 0;
  }

  const bool proxy;
  const bool tunnel;
  std::atomic<int> closes{0};
  static inline std::atomic<int> created{0};
  static inline std::atomic<int> destroyed{0};
};

// Only the presence of a record is noted, not its contents, so the flags of a fake show which
// pointers the pool passed on. The pool takes over the channel and deletes it.
Channel* MakeFake(const ProxyInfo* proxy, const TunnelInfo* tunnel) {
  return new FakeChannel(proxy != nullptr, tunnel != nullptr);
}

// Gives null for an empty slot and for a channel of another class, which is why callers test the
// result before reading its flags.
FakeChannel* Fake(const Slot& s) { return dynamic_cast<FakeChannel*>(s.channel); }

// Fixed values except for id and address, so a test that changes the port or session has a known
// value to differ from.
ConnectionInfo Info(uint64_t id, const char* ip = "127.0.0.1") {
  ConnectionInfo info;
  info.conn_id = id;
  info.server_ip = ustring(ip);
  info.server_port = 5566;
  info.session = ustring("session-of-test");
  return info;
}

// An empty address is allowed and yields a record that asks for a proxy without naming one.
ProxyInfo Proxy(const char* ip) {
  ProxyInfo p;
  p.use_proxy = true;
  p.proxy_ip = ip;
  p.proxy_port = 3128;
  return p;
}

TunnelInfo Tunnel() {
  TunnelInfo t;
  t.use_tunnel = true;
  t.tunnel_ip = "127.0.0.1";
  t.tunnel_port = 4433;
  return t;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be in place before a connection is made, since a pool fills itself with channels on
    // construction.
    Connection::ChannelPool::SetChannelFactory(&MakeFake);
    FakeChannel::ResetCounts();
  }
  void TearDown() override {
    // The table is a singleton, so entries left in it would meet the next test's ids. Passing null
    // below brings back the real channel classes.
    ConnectionManager::getInstance().clear();
    Connection::ChannelPool::SetChannelFactory(nullptr);
  }
  FakeClock clock;
};

// One fixture under three names, which groups the tests in the report and lets them be filtered by
// subject.
typedef PoolTest ChannelPoolTest;
typedef PoolTest ConnectionTest;
typedef PoolTest ConnectionManagerTest;

// ---------------------------------------------------------------- slots

TEST_F(ChannelPoolTest, SlotStatesAndDeadlines) {
  const uint32_t t = 1700000000u;
  FakeClock::Set(t);
  // Lives on the stack: a slot only points at its channel and does not free it.
  FakeChannel ch;
  Slot s;
  EXPECT_EQ(Connection::EXPIRE_CLOSED, s.expire);
  EXPECT_EQ(nullptr, s.channel);
  EXPECT_TRUE(s.isExpired());

  s.channel = &ch;
  s.setConnected();
  // This marker lies far below the clock's 1700000000, so comparing it with the current second
  // finds it passed.
  EXPECT_EQ(31536000u, s.expire);
  EXPECT_TRUE(s.isExpired()) << "a freshly opened slot still counts as expired";

  s.setAliveInterval(30);
  EXPECT_EQ(t + 30, s.expire);
  FakeClock::Set(t + 30);
  EXPECT_FALSE(s.isExpired()) << "a deadline equal to the current second is still valid";
  FakeClock::Set(t + 31);
  EXPECT_TRUE(s.isExpired());
  // Passing the deadline only changes what isExpired answers; the channel is not closed by it.
  EXPECT_EQ(0, ch.closes.load());

  s.setAliveInterval(0);
  EXPECT_EQ(Connection::EXPIRE_CLOSED, s.expire);
  EXPECT_EQ(1, ch.closes.load()) << "no keep-alive time closes the channel";

  // A closed slot can be given a deadline again. setExpired then calls Close a second time, which
  // brings the count to 2.
  s.setAliveInterval(60);
  s.setExpired();
  EXPECT_EQ(Connection::EXPIRE_CLOSED, s.expire);
  EXPECT_EQ(2, ch.closes.load());
}

TEST_F(ChannelPoolTest, SlotWithoutChannelHandsOutTheBadChannel) {
  Slot s;
  // A slot without a channel answers with one shared object whose operations fail, so callers can
  // use the reference without a null check.
  Channel& bad = s.getChannel();
  EXPECT_EQ(&BadChannel::getInstance(), &bad);
  s.setExpired();  // nothing to close

  char buf[4];
  size_t got = 7;
  uint8_t b = 0;
  struct Case {
    const char* op;
    // The calls are stored and run only in the loop below; they capture the buffers above by
    // reference.
    std::function<int()> call;
    int expected;
  } cases[] = {
      {"Open(ip, port)", [&] { return bad.Open("127.0.0.1", 1); }, ERR_IO},
      {"Open(path)", [&] { return bad.Open("/tmp/x"); }, ERR_IO},
      {"ReadByte", [&] { return bad.ReadByte(&b); }, ERR_IO},
      {"Read", [&] { return bad.Read(buf, sizeof(buf), got); }, ERR_IO},
      {"Write", [&] { return bad.Write("x", 1); }, ERR_IO},
      {"WriteInt32", [&] { return bad.WriteInt32(1); }, ERR_IO},
      {"FlushWrite", [&] { return bad.FlushWrite(0); }, ERR_IO},
      {"ConvertToSSLChannel", [&] { return bad.ConvertToSSLChannel(false); }, ERR_SYS},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.call()) << c.op;
  EXPECT_TRUE(bad.IsClosed());
}

// ---------------------------------------------------------------- the pool

TEST_F(ChannelPoolTest, HandsOutIdleSlotsByTheirDeadline) {
  Connection c(Info(1), nullptr, nullptr);
  std::vector<Slot> out;
  // Four pops empty the pool without waiting; a fifth on this thread would block for good.
  for (int i = 0; i < 4; ++i) out.push_back(c.pop());
  std::set<Channel*> distinct;
  for (const Slot& s : out) {
    EXPECT_EQ(Connection::EXPIRE_CLOSED, s.expire) << "new slots are closed";
    distinct.insert(s.channel);
  }
  ASSERT_EQ(4u, distinct.size());

  const uint32_t t = 1700000000u;
  FakeClock::Set(t);
  // One slot of each sort: closed, due at 1700000500, overdue since 1699999900, and freshly
  // opened. The overdue one comes out before the one still due because its number is smaller.
  const uint32_t expires[4] = {Connection::EXPIRE_CLOSED, t + 500, t - 100,
                               Connection::EXPIRE_CONNECTED};
  for (int i = 0; i < 4; ++i) {
    // Written directly, because setAliveInterval only counts forward from the clock and closes the
    // channel for 0.
    out[i].expire = expires[i];
    c.push(out[i]);
  }
  // Freshly opened first, then by nearest deadline (a passed one too), closed last.
  const int order[4] = {3, 2, 1, 0};
  for (int i = 0; i < 4; ++i) {
    Slot s = c.pop();
    EXPECT_EQ(out[order[i]].channel, s.channel) << "pop " << i;
    EXPECT_EQ(expires[order[i]], s.expire) << "pop " << i;
    // Kept so that the slot can be handed back at the end.
    out[order[i]] = s;
  }
  // The pool goes with its last holder once every slot is back.
  for (const Slot& s : out) c.push(s);
}

TEST_F(ChannelPoolTest, FifthTakerWaitsUntilASlotIsReturned) {
  Connection c(Info(2), nullptr, nullptr);
  std::vector<Slot> out;
  for (int i = 0; i < 4; ++i) out.push_back(c.pop());

  std::atomic<bool> got{false};
  Slot fifth;
  std::thread taker([&] {
    // Uses a copy of the connection, as a worker would; both copies reach the same pool.
    Connection mine(c);
    fifth = mine.pop();
    got = true;
  });
  // Waiting until the pool itself reports a waiting taker makes the next check meaningful: the
  // thread is then blocked in pop, not merely slow to start.
  ASSERT_TRUE(SpinUntil([&] { return c.getPool()->stats().waiting_takers == 1; }));
  EXPECT_FALSE(got.load());

  out[2].setAliveInterval(40);
  c.push(out[2]);
  // The join also makes the plain variable fifth readable here, as the other thread has finished
  // writing it.
  taker.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(out[2].channel, fifth.channel);
  EXPECT_EQ(FakeClock::Read() + 40, fifth.expire) << "the slot keeps the deadline it came back with";
  Connection::ChannelPool::Stats st = c.getPool()->stats();
  // The returned slot went straight on to the waiting taker, so none is ready and four are out
  // again.
  EXPECT_EQ(0u, st.ready);
  EXPECT_EQ(4u, st.in_use);
  out[2] = fifth;
  for (const Slot& s : out) c.push(s);
}

TEST_F(ChannelPoolTest, ChannelsNotOutAreIgnored) {
  Connection c(Info(3), nullptr, nullptr);
  Slot a = c.pop();
  a.expire = 5000;
  // Stores the new deadline while the slot stays out; only push gives it back.
  c.update(a);
  c.push(a);
  // A second entry for the same channel would make five ready and let two takers share one
  // channel.
  c.push(a);  // already back
  FakeChannel stranger;
  // Neither a channel the pool did not make nor a null one may enter it, so the counts below stay
  // at 4 ready, 0 in use and 4 in total.
  c.push(Slot(100, &stranger));
  c.update(Slot(100, &stranger));
  c.push(Slot(100, nullptr));
  Connection::ChannelPool::Stats st = c.getPool()->stats();
  EXPECT_EQ(4u, st.ready);
  EXPECT_EQ(0u, st.in_use);
  EXPECT_EQ(4u, st.total_size);
  // The counts alone would not show a repeated or foreign channel, so all four slots are taken and
  // their channels compared.
  std::set<Channel*> distinct;
  std::vector<Slot> out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(c.pop());
    distinct.insert(out.back().channel);
  }
  EXPECT_EQ(4u, distinct.size()) << "no channel is handed out twice";
  EXPECT_EQ(0u, distinct.count(&stranger));
  for (const Slot& s : out) c.push(s);
}

TEST_F(ChannelPoolTest, ReportsConnectedWhileAnyChannelIsOpen) {
  Connection c(Info(4), nullptr, nullptr);
  EXPECT_FALSE(c.isConnected2()) << "no channel opened yet";

  Slot a = c.pop();
  a.setConnected();
  // The slot is a copy, so the pool learns of the opened channel only through this call.
  c.update(a);
  EXPECT_TRUE(c.isConnected2()) << "a freshly opened slot in use counts";

  a.setAliveInterval(30);
  c.push(a);
  EXPECT_TRUE(c.isConnected2());
  // Moves the clock well past the 30 seconds given above.
  FakeClock::Advance(1000);
  EXPECT_TRUE(c.isConnected2()) << "the deadline plays no part";

  // Gets the opened channel back, because slots with a deadline are handed out before closed ones.
  // Expiring any other slot would leave the opened one counted.
  a = c.pop();
  a.setExpired();
  c.push(a);
  EXPECT_FALSE(c.isConnected2()) << "every channel closed again";
}

TEST_F(ChannelPoolTest, ResetWaitsForChannelsOutAndRefills) {
  TestDrive drive;
  ASSERT_TRUE(drive.log_ok());
  Connection c(Info(5), nullptr, nullptr);
  Slot a = c.pop();
  std::atomic<bool> done{false};
  // The other thread uses this record through a pointer, so it has to live until the join.
  ProxyInfo proxy = Proxy("127.0.0.1");
  std::thread resetter([&] {
    c.getPool()->reset(4, &proxy, nullptr);
    done = true;
  });
  // The freeze flag shows that the reset has begun. It cannot finish while slot a is out, so the
  // checks that follow do not race with it.
  ASSERT_TRUE(SpinUntil([&] { return c.getPool()->stats().freeze_mode; }));
  EXPECT_FALSE(done.load());
  // Still the first four: new channels are not made before the last old one is back.
  EXPECT_EQ(4, FakeChannel::created.load());

  // Lets the reset finish. The channel behind a is deleted with the others, so a must not be used
  // afterwards.
  c.push(a);
  resetter.join();
  EXPECT_EQ(4, FakeChannel::destroyed.load()) << "the old channels are gone";
  EXPECT_EQ(8, FakeChannel::created.load());
  std::vector<Slot> out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(c.pop());
    // The flag proves that the refill used the record given to reset, since the connection was
    // made without a proxy.
    EXPECT_TRUE(Fake(out.back()) != nullptr && Fake(out.back())->proxy);
    EXPECT_EQ(Connection::EXPIRE_CLOSED, out.back().expire);
  }
  for (const Slot& s : out) c.push(s);
  EXPECT_TRUE(testsupport::HasLogLine(drive.Log(),
                                      {"client/connection.cpp", "[INFO]",
                                       "reset channel pool with capacity 4\r\n",
                                       "reset channel pool with capacity"},
                                      true));
}

// How many channels MakeFewFakes may still make. It is a global because the factory receives only
// the two route records.
std::atomic<int> g_fakes_left{0};
Channel* MakeFewFakes(const ProxyInfo* proxy, const TunnelInfo* tunnel) {
  // fetch_sub returns the value before the subtraction. Starting from 1, the first call sees 1 and
  // makes a channel, the second sees 0 and returns null.
  if (g_fakes_left.fetch_sub(1) <= 0) return nullptr;
  return MakeFake(proxy, tunnel);
}

TEST_F(ChannelPoolTest, FailedRefillEndsTheFreeze) {
  Connection c(Info(6), nullptr, nullptr);
  // The second new channel cannot be made: the refill throws after one slot.
  g_fakes_left = 1;
  Connection::ChannelPool::SetChannelFactory(&MakeFewFakes);
  // No slot is out, so the reset does not wait and can run on this thread.
  EXPECT_THROW(c.getPool()->reset(4, nullptr, nullptr), std::bad_alloc);
  Connection::ChannelPool::Stats st = c.getPool()->stats();
  EXPECT_FALSE(st.freeze_mode);
  EXPECT_EQ(1u, st.total_size) << "the pool counts the slot it got";
  EXPECT_EQ(1u, st.ready);
  // All four old channels were already deleted when the refill failed, so the pool cannot fall
  // back on them.
  EXPECT_EQ(4, FakeChannel::destroyed.load());

  // Takers are served from what is there, and a later reset is not held by missing slots.
  Slot s = c.pop();
  EXPECT_NE(nullptr, Fake(s));
  c.push(s);
  Connection::ChannelPool::SetChannelFactory(&MakeFake);
  // Has one slot to collect, not four, and brings the pool back to full size.
  c.getPool()->reset(4, nullptr, nullptr);
  EXPECT_EQ(4u, c.getPool()->stats().ready);

  // A pool whose first fill fails frees what it got.
  g_fakes_left = 2;
  Connection::ChannelPool::SetChannelFactory(&MakeFewFakes);
  // The resets above have already moved the counter, so the last check works with a difference.
  int before = FakeChannel::destroyed.load();
  // The third channel fails. A destructor does not run for an object whose constructor threw, so
  // the two channels already made have to be freed on the way out.
  EXPECT_THROW(Connection::ChannelPool(4, nullptr, nullptr), std::bad_alloc);
  EXPECT_EQ(before + 2, FakeChannel::destroyed.load());
}

TEST_F(ChannelPoolTest, ChannelKindFollowsTheRoute) {
  // Without a factory of its own the pool builds the real classes. No test here opens them, so
  // nothing reaches the network.
  Connection::ChannelPool::SetChannelFactory(nullptr);
  const ProxyInfo proxy = Proxy("127.0.0.1");
  const ProxyInfo proxy_without_address = Proxy("");
  const TunnelInfo tunnel = Tunnel();
  struct Case {
    const char* name;
    const ProxyInfo* proxy;
    const TunnelInfo* tunnel;
    // A reference, because type_info objects cannot be copied.
    const std::type_info& kind;
  } cases[] = {
      {"direct", nullptr, nullptr, typeid(Channel)},
      {"proxy", &proxy, nullptr, typeid(ProxyChannel)},
      {"tunnel", nullptr, &tunnel, typeid(TunnelChannel)},
      {"proxy and tunnel", &proxy, &tunnel, typeid(ProxyTunnelChannel)},
      {"proxy without an address connects directly", &proxy_without_address, nullptr,
       typeid(Channel)},
  };
  for (const Case& k : cases) {
    Connection c(Info(6), k.proxy, k.tunnel);
    for (int i = 0; i < 4; ++i) {
      Slot s = c.pop();
      // typeid compares the exact dynamic class, so a derived channel does not pass for its base.
      // The null check comes first because typeid on a dereferenced null pointer throws.
      EXPECT_TRUE(s.channel != nullptr && typeid(*s.channel) == k.kind) << k.name;
      c.push(s);
    }
  }
}

// ---------------------------------------------------------------- connections

TEST_F(ConnectionTest, UnsetConnectionHasNoPool) {
  TestDrive drive;
  ASSERT_TRUE(drive.log_ok());
  // Default-made, with no pool behind it. The calls below have to cope with that instead of
  // crashing or waiting.
  Connection c;
  EXPECT_EQ(nullptr, c.getPool());
  EXPECT_TRUE(c.getConnectionInfo().use_ssl);
  EXPECT_FALSE(c.getConnectionInfo().ssl_allow_untrust);
  EXPECT_FALSE(c.getProxyInfo().use_proxy);
  EXPECT_FALSE(c.getProxyInfo().use_sys_proxy);
  EXPECT_EQ(ProxyInfo::AUTH_AUTO, c.getProxyInfo().auth_type);
  EXPECT_FALSE(c.getTunnelInfo().use_tunnel);

  // Returns at once with an empty slot; with no pool there is nothing to wait for.
  Slot s = c.pop();
  EXPECT_EQ(Connection::EXPIRE_CLOSED, s.expire);
  EXPECT_EQ(nullptr, s.channel);
  EXPECT_EQ(&BadChannel::getInstance(), &s.getChannel());
  c.push(s);
  c.update(s);
  EXPECT_FALSE(c.isConnected2());
  EXPECT_NE(std::string::npos, drive.Log().find("connection("));
  EXPECT_NE(std::string::npos, drive.Log().find("): no connection pool!"));
  uint8_t byte = 0;
  EXPECT_EQ(ERR_IO, s.getChannel().ReadByte(&byte));
  // Read again after ReadByte, so that the line written by the bad channel is included.
  const std::string log = drive.Log();
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {"client/connection.cpp", "[ERROR]", "no connection pool!\r\n", "no connection pool"},
      true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {"client/connection.cpp", "[CRIT]", "bad function in use\r\n", "bad function in use"},
      true));
}

TEST_F(ConnectionTest, CopiesShareOnePoolUntilTheLastIsGone) {
  ProxyInfo proxy = Proxy("127.0.0.1");
  // On the heap so that the first holder can be destroyed while the second lives on.
  Connection* a = new Connection(Info(7), &proxy, nullptr);
  Connection b(*a);
  EXPECT_EQ(a->getPool(), b.getPool());
  EXPECT_EQ("127.0.0.1", b.getProxyInfo().proxy_ip);
  EXPECT_FALSE(b.getTunnelInfo().use_tunnel) << "no tunnel record given";

  Slot s = a->pop();
  EXPECT_EQ(1u, b.getPool()->stats().in_use);
  // A slot may be returned through a different copy than the one it was taken from, as both use
  // one pool.
  b.push(s);
  // Gives up only this copy's share; the four channels stay alive for b.
  a->clear();
  EXPECT_EQ(nullptr, a->getPool());
  EXPECT_EQ(0, FakeChannel::destroyed.load());
  delete a;
  // Shows that the pool still works after the first holder is gone.
  s = b.pop();
  b.push(s);
  b.clear();
  EXPECT_EQ(4, FakeChannel::destroyed.load()) << "the last copy destroys the pool";
}

// ---------------------------------------------------------------- the table

TEST_F(ConnectionManagerTest, AddGetRemove) {
  ConnectionManager& m = ConnectionManager::getInstance();
  EXPECT_EQ(0, m.add(Info(11), nullptr, nullptr));
  // The refused call carries another address; the check after get below shows that the stored one
  // was not overwritten.
  EXPECT_EQ(-1, m.add(Info(11, "10.9.9.9"), nullptr, nullptr)) << "an id that exists";
  EXPECT_EQ(-1, m.reload(Info(12), nullptr, nullptr)) << "an unknown id";

  // Filled with id 99 beforehand, so that a miss which touched its output would be noticed.
  Connection c(Info(99), nullptr, nullptr);
  EXPECT_EQ(-1, m.get(12, c));
  EXPECT_EQ(99u, c.getConnectionInfo().conn_id) << "unchanged after a miss";

  ASSERT_EQ(0, m.get(11, c));
  EXPECT_EQ("127.0.0.1", c.getConnectionInfo().server_ip);
  Connection d;
  ASSERT_EQ(0, m.get(11, d));
  EXPECT_EQ(c.getPool(), d.getPool()) << "copies share the pool";

  m.remove(11);
  // Removing an id that is no longer there has to do nothing.
  m.remove(11);
  EXPECT_EQ(-1, m.get(11, d));
  Slot s = c.pop();  // the copy taken earlier still works on the old pool
  EXPECT_NE(nullptr, s.channel);
  c.push(s);
  EXPECT_EQ(4u, c.getPool()->stats().ready);
}

TEST_F(ConnectionManagerTest, ListsAllInIdOrder) {
  ConnectionManager& m = ConnectionManager::getInstance();
  // Added out of order, so ascending ids in the result cannot come from the order of insertion.
  for (uint64_t id : {31u, 5u, 17u}) ASSERT_EQ(0, m.add(Info(id), nullptr, nullptr));
  // Starts with one element to show that get replaces the contents: three entries come back, not
  // four.
  std::vector<Connection> all(1);
  ASSERT_EQ(0, m.get(all));
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ(5u, all[0].getConnectionInfo().conn_id);
  EXPECT_EQ(17u, all[1].getConnectionInfo().conn_id);
  EXPECT_EQ(31u, all[2].getConnectionInfo().conn_id);
  m.clear();
  ASSERT_EQ(0, m.get(all));
  EXPECT_TRUE(all.empty());
}

TEST_F(ConnectionManagerTest, ReloadWaitsForSlotsInUseWithoutHoldingTheTable) {
  ConnectionManager& m = ConnectionManager::getInstance();
  ASSERT_EQ(0, m.add(Info(21), nullptr, nullptr));
  ASSERT_EQ(0, m.add(Info(22), nullptr, nullptr));
  Connection c;
  ASSERT_EQ(0, m.get(21, c));
  // Two slots are held so that returning one of them can be told apart from returning both.
  Slot s1 = c.pop();
  Slot s2 = c.pop();

  const ProxyInfo proxy = Proxy("127.0.0.1");
  // Starts at 1, which is neither the 0 of a successful reload nor the -1 of a refused one, so 1
  // means the call has not returned yet.
  std::atomic<int> reloaded{1};
  std::thread control([&] { reloaded = m.reload(Info(21, "127.0.0.2"), &proxy, nullptr); });
  ASSERT_TRUE(SpinUntil([&] { return c.getPool()->stats().freeze_mode; }));

  // Other callers of the table go on while the reset waits for the two slots.
  std::future<int> other = std::async(std::launch::async, [&] {
    Connection x;
    std::vector<Connection> all;
    return m.get(22, x) + m.get(all) + static_cast<int>(all.size()) +
           m.add(Info(23), nullptr, nullptr);
  });
  if (other.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the table is held during the reset";
    // Even on failure the slots go back first: the reload needs both to end, and a std::thread
    // that is still joinable when destroyed terminates the program.
    c.push(s1);
    c.push(s2);
    control.join();
    other.get();
    return;
  }
  EXPECT_EQ(2, other.get());

  Slot late;
  // Has to wait although two of the four slots are not out: during the freeze nobody is served.
  std::thread taker([&] {
    Connection mine(c);
    late = mine.pop();
  });
  ASSERT_TRUE(SpinUntil([&] { return c.getPool()->stats().waiting_takers == 1; }));

  // Gives the returned slot a recognisable deadline. The late taker must end up with a closed one,
  // which shows that it was not handed this slot.
  s1.setAliveInterval(30);
  c.push(s1);
  EXPECT_EQ(1, reloaded.load()) << "one slot is still out";
  EXPECT_TRUE(c.getPool()->stats().freeze_mode);
  c.push(s2);
  // The reload ends first, as the taker can only be served once the pool is refilled.
  control.join();
  taker.join();
  EXPECT_EQ(0, reloaded.load());

  EXPECT_TRUE(Fake(late) != nullptr && Fake(late)->proxy) << "a fresh channel of the new kind";
  EXPECT_EQ(Connection::EXPIRE_CLOSED, late.expire);
  // Goes back through the early copy, which still reaches the same pool object.
  c.push(late);

  Connection fresh;
  ASSERT_EQ(0, m.get(21, fresh));
  EXPECT_EQ(c.getPool(), fresh.getPool()) << "the pool object stays";
  EXPECT_EQ("127.0.0.2", fresh.getConnectionInfo().server_ip);
  EXPECT_TRUE(fresh.getProxyInfo().use_proxy);
  // Settings are copied into each connection while the pool is shared, so a reload changes the
  // channels of old copies but not their records.
  EXPECT_EQ("127.0.0.1", c.getConnectionInfo().server_ip) << "an earlier copy keeps its settings";
}

TEST_F(ConnectionManagerTest, CopyTakenDuringAHeldReloadCarriesTheNewRecord) {
  ConnectionManager& m = ConnectionManager::getInstance();
  ASSERT_EQ(0, m.add(Info(51), nullptr, nullptr));
  Connection c;
  ASSERT_EQ(0, m.get(51, c));
  Slot out = c.pop();  // holds the reload in its wait for the slots

  ConnectionInfo changed = Info(51, "127.0.0.3");
  changed.server_port = 6677;
  changed.session = ustring("session-after-reload");
  // Flipped from the stored value, so an old record cannot match by chance.
  changed.use_ssl = !c.getConnectionInfo().use_ssl;
  std::atomic<int> reloaded{1};
  std::thread control([&] { reloaded = m.reload(changed, nullptr, nullptr); });
  ASSERT_TRUE(SpinUntil([&] { return c.getPool()->stats().freeze_mode; }));

  // Taken while the reload is blocked. The new record must therefore be in the table before the
  // wait for slots begins.
  Connection during;
  ASSERT_EQ(0, m.get(51, during));
  EXPECT_EQ(1, reloaded.load()) << "still waiting for the slot";
  EXPECT_EQ("127.0.0.3", during.getConnectionInfo().server_ip);
  EXPECT_EQ(6677, during.getConnectionInfo().server_port);
  EXPECT_EQ("session-after-reload", during.getConnectionInfo().session);
  EXPECT_EQ(changed.use_ssl, during.getConnectionInfo().use_ssl);
  EXPECT_EQ(c.getPool(), during.getPool());

  // Its taker gets no channel of the old settings: it waits for the refill.
  Slot fresh;
  // Only this thread uses the copy until the join, so it needs no lock of its own.
  std::thread taker([&] { fresh = during.pop(); });
  ASSERT_TRUE(SpinUntil([&] { return c.getPool()->stats().waiting_takers == 1; }));
  // The last old slot comes back and the reload goes on. Its channel is deleted rather than passed
  // to the waiting taker, who gets one from the refill.
  c.push(out);
  control.join();
  taker.join();
  EXPECT_EQ(0, reloaded.load());
  EXPECT_NE(nullptr, Fake(fresh));
  EXPECT_EQ(Connection::EXPIRE_CLOSED, fresh.expire);
  // One pool filled twice: 4 channels at first and 4 by the reload.
  EXPECT_EQ(8, FakeChannel::created.load());
  EXPECT_EQ(4, FakeChannel::destroyed.load()) << "every old channel is gone";
  during.push(fresh);
}

TEST_F(ConnectionManagerTest, ReloadResetsAbsentRecordsToUnset) {
  ConnectionManager& m = ConnectionManager::getInstance();
  const ProxyInfo proxy = Proxy("127.0.0.1");
  const TunnelInfo tunnel = Tunnel();
  ASSERT_EQ(0, m.add(Info(41), &proxy, &tunnel));
  Connection c;
  ASSERT_EQ(0, m.get(41, c));
  EXPECT_TRUE(c.getProxyInfo().use_proxy);
  EXPECT_TRUE(c.getTunnelInfo().use_tunnel);

  ConnectionInfo changed = Info(41);
  changed.use_ssl = false;
  // Null for both records means "none", not "leave as it is": the proxy and tunnel given to add
  // have to disappear.
  ASSERT_EQ(0, m.reload(changed, nullptr, nullptr));
  // Reads into the copy that still holds the old proxy and tunnel, so get has to overwrite those
  // as well.
  ASSERT_EQ(0, m.get(41, c));
  EXPECT_FALSE(c.getConnectionInfo().use_ssl);
  EXPECT_FALSE(c.getProxyInfo().use_proxy);
  EXPECT_TRUE(c.getProxyInfo().proxy_ip.empty());
  EXPECT_FALSE(c.getTunnelInfo().use_tunnel);
  Slot s = c.pop();
  // The pool's own channels were rebuilt without the two records too, not just the stored
  // settings.
  EXPECT_TRUE(Fake(s) != nullptr && !Fake(s)->proxy && !Fake(s)->tunnel);
  c.push(s);
}

}  // namespace
