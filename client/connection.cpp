#include "connection.h"

#include <atomic>
#include <ctime>
#include <new>
#include <utility>

#include "channel-factory.h"
#include "log.h"
#include "proto-error.h"

namespace {

const ustring& Component() {
  static const ustring* c = new ustring("connection_debug");
  return *c;
}

uint32_t SystemClock() { return static_cast<uint32_t>(::time(nullptr)); }

std::atomic<Connection::ClockFunction> g_clock{nullptr};
std::atomic<Connection::ChannelPool::ChannelFactory> g_factory{nullptr};

Channel* RouteChannel(const ProxyInfo* proxy, const TunnelInfo* tunnel) {
  // The factory picks by the records; an absent one is an unused route.
  static const ProxyInfo no_proxy;
  static const TunnelInfo no_tunnel;
  return CreateChannelByConnectionType(proxy != nullptr ? *proxy : no_proxy,
                                       tunnel != nullptr ? *tunnel : no_tunnel, false);
}

void BadFunction() { TLOG(CRIT, Component(), "bad function in use\n"); }

}  // namespace

// ---------------------------------------------------------------- BadChannel

BadChannel& BadChannel::getInstance() {
  static BadChannel instance;
  return instance;
}

int BadChannel::Open(const char*) {
  BadFunction();
  return ERR_IO;
}
int BadChannel::Open(CH_SOCK_T, bool) {
  BadFunction();
  return ERR_IO;
}
int BadChannel::Open(const char*, int) {
  BadFunction();
  return ERR_IO;
}
int BadChannel::ConvertToSSLChannel(bool) {
  BadFunction();
  return ERR_SYS;
}
int BadChannel::ReadByte(uint8_t*) {
  BadFunction();
  return ERR_IO;
}
int BadChannel::ReadInt16(uint16_t*) {
  BadFunction();
  return ERR_IO;
}
int BadChannel::ReadInt32(uint32_t*) {
  BadFunction();
  return ERR_IO;
}
int BadChannel::ReadInt64(uint64_t*) {
  BadFunction();
  return ERR_IO;
}
int BadChannel::WriteByte(uint8_t) {
  BadFunction();
  return ERR_IO;
}
int BadChannel::WriteInt16(uint16_t) {
  BadFunction();
  return ERR_IO;
}
int BadChannel::WriteInt32(uint32_t) {
  BadFunction();
  return ERR_IO;
}
int BadChannel::WriteInt64(uint64_t) {
  BadFunction();
  return ERR_IO;
}
int BadChannel::Read(char*, size_t) {
  BadFunction();
  return ERR_IO;
}
int BadChannel::Read(char*, size_t, size_t& got) {
  BadFunction();
  got = 0;
  return ERR_IO;
}
int BadChannel::Write(const char*, size_t) {
  BadFunction();
  return ERR_IO;
}
int BadChannel::FlushWrite(int) {
  BadFunction();
  return ERR_IO;
}
bool BadChannel::IsClosed() const {
  BadFunction();
  return true;
}

// ---------------------------------------------------------------- clock and slots

void Connection::SetClock(ClockFunction clock) { g_clock.store(clock); }

uint32_t Connection::Now() {
  ClockFunction c = g_clock.load();
  return c != nullptr ? c() : SystemClock();
}

Channel& Connection::ChannelStat::getChannel() const {
  if (channel == nullptr) return BadChannel::getInstance();
  return *channel;
}

void Connection::ChannelStat::setExpired() {
  expire = EXPIRE_CLOSED;
  if (channel != nullptr) channel->Close();
}

void Connection::ChannelStat::setAliveInterval(uint32_t seconds) {
  if (seconds == 0) {
    setExpired();
    return;
  }
  expire = Now() + seconds;
}

bool Connection::ChannelStat::isExpired() const {
  return expire == EXPIRE_CLOSED || expire < Now();
}

// ---------------------------------------------------------------- the pool

void Connection::ChannelPool::SetChannelFactory(ChannelFactory factory) { g_factory.store(factory); }

Connection::ChannelPool::ChannelPool(size_t capacity, const ProxyInfo* proxy,
                                     const TunnelInfo* tunnel)
    : freeze_mode(false), freezes(0), refilling(false), total_size(0), waiting_takers(0) {
  try {
    reset(capacity, proxy, tunnel);
  } catch (...) {
    // No destructor runs for a pool that was never made: free what the fill got.
    reset(0, nullptr, nullptr);
    throw;
  }
}

Connection::ChannelPool::~ChannelPool() { reset(0, nullptr, nullptr); }

void Connection::ChannelPool::fill(size_t capacity, const ProxyInfo* proxy,
                                   const TunnelInfo* tunnel) {
  ChannelFactory make = g_factory.load();
  for (size_t i = 0; i < capacity; ++i) {
    Channel* ch = make != nullptr ? make(proxy, tunnel) : RouteChannel(proxy, tunnel);
    // A slot without a channel could never come back to the pool.
    if (ch == nullptr) throw std::bad_alloc();
    ready_q.push(ChannelStat(EXPIRE_CLOSED, ch));
  }
}

Connection::ChannelStat Connection::ChannelPool::pop() {
  std::unique_lock<std::mutex> guard(lock);
  ++waiting_takers;
  for (;;) {
    if (freeze_mode) {
      freeze_signal.wait(guard);
      continue;
    }
    if (ready_q.empty()) {
      return_signal.wait(guard);
      continue;
    }
    break;
  }
  --waiting_takers;
  ChannelStat stat = ready_q.top();
  ready_q.pop();
  in_use_q.push_back(stat);
  return stat;
}

void Connection::ChannelPool::push(Channel* channel, uint32_t expire) {
  std::lock_guard<std::mutex> guard(lock);
  for (std::list<ChannelStat>::iterator it = in_use_q.begin(); it != in_use_q.end(); ++it) {
    if (it->channel != channel) continue;
    ready_q.push(ChannelStat(expire, channel));
    in_use_q.erase(it);
    // Takers and a waiting reset share this condition: wake them all, so the reset is never
    // left asleep while a taker consumes the wake-up.
    return_signal.notify_all();
    return;
  }
}

int Connection::ChannelPool::update(Channel* channel, uint32_t expire) {
  std::lock_guard<std::mutex> guard(lock);
  for (std::list<ChannelStat>::iterator it = in_use_q.begin(); it != in_use_q.end(); ++it) {
    if (it->channel == channel) {
      it->expire = expire;
      break;
    }
  }
  return 0;
}

void Connection::ChannelPool::reset(size_t capacity, const ProxyInfo* proxy,
                                    const TunnelInfo* tunnel) {
  freeze();
  refill(capacity, proxy, tunnel);
}

void Connection::ChannelPool::freeze() {
  std::lock_guard<std::mutex> guard(lock);
  ++freezes;
  freeze_mode = true;
}

void Connection::ChannelPool::refill(size_t capacity, const ProxyInfo* proxy,
                                     const TunnelInfo* tunnel) {
  TLOG(INFO, Component(), "reset channel pool with capacity %lu\n",
       static_cast<unsigned long>(capacity));
  std::unique_lock<std::mutex> guard(lock);
  // One refill at a time: a second one waits until the first has refilled the pool.
  while (refilling) freeze_signal.wait(guard);
  refilling = true;
  while (ready_q.size() < total_size) return_signal.wait(guard);
  while (!ready_q.empty()) {
    Channel* ch = ready_q.top().channel;
    ready_q.pop();
    if (ch != nullptr) {
      ch->Close();
      delete ch;
    }
  }
  total_size = 0;
  struct EndFreeze {
    ChannelPool& p;
    ~EndFreeze() {
      // Also when the fill throws: the pool then counts the slots it really has, and
      // takers are never left frozen.
      p.total_size = p.ready_q.size();
      p.refilling = false;
      if (p.freezes > 0) --p.freezes;
      p.freeze_mode = p.freezes > 0;
      p.return_signal.notify_all();
      p.freeze_signal.notify_all();
    }
  } end{*this};
  fill(capacity, proxy, tunnel);
}

bool Connection::ChannelPool::isConnected2() {
  std::lock_guard<std::mutex> guard(lock);
  if (!ready_q.empty() && ready_q.top().expire != EXPIRE_CLOSED) return true;
  for (std::list<ChannelStat>::const_iterator it = in_use_q.begin(); it != in_use_q.end(); ++it) {
    if (it->expire != EXPIRE_CLOSED) return true;
  }
  return false;
}

Connection::ChannelPool::Stats Connection::ChannelPool::stats() {
  std::lock_guard<std::mutex> guard(lock);
  Stats s;
  s.total_size = total_size;
  s.ready = ready_q.size();
  s.in_use = in_use_q.size();
  s.waiting_takers = waiting_takers;
  s.freeze_mode = freeze_mode;
  return s;
}

// ---------------------------------------------------------------- Connection

Connection::Connection() { clear(); }

Connection::Connection(const ConnectionInfo& conn, const ProxyInfo* proxy, const TunnelInfo* tunnel)
    : pool(new ChannelPool(POOL_CAPACITY, proxy, tunnel)), conn_info(conn) {
  if (proxy != nullptr) proxy_info = *proxy;
  if (tunnel != nullptr) tunnel_info = *tunnel;
}

Connection::ChannelStat Connection::pop() {
  if (!pool) return ChannelStat();
  return pool->pop();
}

void Connection::push(const ChannelStat& stat) {
  if (!pool || stat.channel == nullptr) return;
  pool->push(stat.channel, stat.expire);
}

void Connection::update(const ChannelStat& stat) {
  if (!pool || stat.channel == nullptr) return;
  pool->update(stat.channel, stat.expire);
}

bool Connection::isConnected2() {
  if (!pool) {
    TLOG(ERR, Component(), "no connection pool!\n");
    return false;
  }
  return pool->isConnected2();
}

void Connection::clear() {
  pool = static_cast<ChannelPool*>(nullptr);
  // The records' own unset state: use_ssl true, the switches off, proxy AUTH_AUTO.
  conn_info.clear();
  proxy_info.clear();
  tunnel_info.clear();
}

// ---------------------------------------------------------------- ConnectionManager

ConnectionManager& ConnectionManager::getInstance() {
  static ConnectionManager instance;
  return instance;
}

int ConnectionManager::add(const ConnectionInfo& conn, const ProxyInfo* proxy,
                           const TunnelInfo* tunnel) {
  std::lock_guard<std::mutex> guard(lock);
  if (index.find(conn.conn_id) != index.end()) return -1;
  index[conn.conn_id] = shared_pointer<Connection>(new Connection(conn, proxy, tunnel));
  return 0;
}

int ConnectionManager::reload(const ConnectionInfo& conn, const ProxyInfo* proxy,
                              const TunnelInfo* tunnel, const std::function<void()>& frozen) {
  shared_pointer<Connection> entry;
  shared_pointer<Connection::ChannelPool> pool;
  {
    // The new record and the freeze in one step: a copy taken from here on carries the new
    // settings, and its pool hands out no old channel.
    std::lock_guard<std::mutex> guard(lock);
    std::map<uint64_t, shared_pointer<Connection> >::iterator it = index.find(conn.conn_id);
    if (it == index.end()) return -1;
    entry = it->second;
    entry->conn_info = conn;
    if (proxy != nullptr) {
      entry->proxy_info = *proxy;
    } else {
      entry->proxy_info.clear();
    }
    if (tunnel != nullptr) {
      entry->tunnel_info = *tunnel;
    } else {
      entry->tunnel_info.clear();
    }
    pool = entry->pool;
    if (pool) pool->freeze();
  }
  // Outside the table's lock: what `frozen` ends may need a copy of the connection.
  if (frozen) frozen();
  // The refill waits until every channel of the connection is idle, which may take as long
  // as the longest request in flight: the table stays free for everybody else meanwhile.
  if (pool) pool->refill(Connection::POOL_CAPACITY, proxy, tunnel);
  return 0;
}

void ConnectionManager::remove(uint64_t id) {
  shared_pointer<Connection> dropped;
  {
    std::lock_guard<std::mutex> guard(lock);
    std::map<uint64_t, shared_pointer<Connection> >::iterator it = index.find(id);
    if (it == index.end()) return;
    dropped = it->second;
    index.erase(it);
  }
  // A last reference destroys the pool, which waits for its channels: not under the lock.
}

void ConnectionManager::clear() {
  std::map<uint64_t, shared_pointer<Connection> > dropped;
  {
    std::lock_guard<std::mutex> guard(lock);
    dropped.swap(index);
  }
}

int ConnectionManager::get(uint64_t id, Connection& out) {
  Connection copy;
  {
    std::lock_guard<std::mutex> guard(lock);
    std::map<uint64_t, shared_pointer<Connection> >::const_iterator it = index.find(id);
    if (it == index.end()) return -1;
    copy = *it->second;
  }
  // The caller's old pool reference goes here, outside the lock: it may be the last one.
  out = copy;
  return 0;
}

int ConnectionManager::get(std::vector<Connection>& out) {
  std::vector<Connection> copies;
  {
    std::lock_guard<std::mutex> guard(lock);
    copies.reserve(index.size());
    for (std::map<uint64_t, shared_pointer<Connection> >::const_iterator it = index.begin();
         it != index.end(); ++it) {
      copies.push_back(*it->second);
    }
  }
  out.swap(copies);
  return 0;
}
