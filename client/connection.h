// The daemon's handle on each linked NAS: copies of the settings that reach it and a pool
// of four channels that every copy shares, so at most four requests per NAS are in flight
// and idle channels are reused across threads. ConnectionManager is the table of them by
// connection id.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <queue>
#include <vector>

#include "channel.h"
#include "connection-info.h"
#include "shared_pointer.h"

// The channel of a slot that has none: every operation fails.
class BadChannel : public Channel {
 public:
  BadChannel() : Channel(81920) {}
  static BadChannel& getInstance();

  int Open(const char* path) override;
  int Open(CH_SOCK_T fd, bool nonblock) override;
  int Open(const char* ip, int port) override;
  void Close() override {}
  void SetTimeout(uint32_t) override {}
  void SetFlag(int*) override {}
  int ConvertToSSLChannel(bool is_server) override;
  int ReadByte(uint8_t* v) override;
  int ReadInt16(uint16_t* v) override;
  int ReadInt32(uint32_t* v) override;
  int ReadInt64(uint64_t* v) override;
  int WriteByte(uint8_t v) override;
  int WriteInt16(uint16_t v) override;
  int WriteInt32(uint32_t v) override;
  int WriteInt64(uint64_t v) override;
  int Read(char* buf, size_t len) override;
  int Read(char* buf, size_t len, size_t& got) override;
  int Write(const char* buf, size_t len) override;
  void ClearRead() override {}
  void ClearWrite() override {}
  int FlushWrite(int want) override;
  bool IsClosed() const override;
};

class Connection {
 public:
  // Slot deadlines are Unix seconds (low 32 bits). Tests put their own clock here.
  typedef uint32_t (*ClockFunction)();
  static void SetClock(ClockFunction clock);
  static uint32_t Now();

  static constexpr uint32_t EXPIRE_CLOSED = 0xFFFFFFFFu;
  // Far in the past as a time, so a freshly opened slot counts as expired until the first
  // reply tells the keep-alive time, yet sorts before every slot with a real deadline.
  static constexpr uint32_t EXPIRE_CONNECTED = 31536000u;
  static constexpr size_t POOL_CAPACITY = 4;

  // One pool slot, copied by value.
  class ChannelStat {
   public:
    ChannelStat() : expire(EXPIRE_CLOSED), channel(nullptr) {}
    ChannelStat(uint32_t e, Channel* c) : expire(e), channel(c) {}

    // The slot's channel, or the process-wide BadChannel when it has none.
    Channel& getChannel() const;
    void setExpired();
    void setConnected() { expire = EXPIRE_CONNECTED; }
    void setAliveInterval(uint32_t seconds);
    bool isExpired() const;

    uint32_t expire;
    Channel* channel;
  };

  class ChannelPool {
   public:
    // Makes the (closed) channel of a new slot. Tests swap in their own channels; null
    // restores the routes by the connection's kind.
    typedef Channel* (*ChannelFactory)(const ProxyInfo* proxy, const TunnelInfo* tunnel);
    static void SetChannelFactory(ChannelFactory factory);

    ChannelPool(size_t capacity, const ProxyInfo* proxy, const TunnelInfo* tunnel);
    ~ChannelPool();

    ChannelStat pop();
    void push(Channel* channel, uint32_t expire);
    int update(Channel* channel, uint32_t expire);
    // freeze() and then refill(). Safe against an exception while refilling: the freeze
    // is cleared and the pool keeps the slots it got, then the exception goes on.
    void reset(size_t capacity, const ProxyInfo* proxy, const TunnelInfo* tunnel);
    // Stops handing out slots at once, without waiting; every freeze is ended by one
    // refill().
    void freeze();
    // Waits until every slot is back (and for an earlier refill), replaces all channels
    // by `capacity` closed ones of the route, and ends one freeze.
    void refill(size_t capacity, const ProxyInfo* proxy, const TunnelInfo* tunnel);
    bool isConnected2();

    // A snapshot for the tests and diagnostics.
    struct Stats {
      size_t total_size;
      size_t ready;
      size_t in_use;
      size_t waiting_takers;
      bool freeze_mode;
    };
    Stats stats();

   private:
    struct Later {
      bool operator()(const ChannelStat& a, const ChannelStat& b) const {
        return a.expire > b.expire;
      }
    };

    void fill(size_t capacity, const ProxyInfo* proxy, const TunnelInfo* tunnel);

    std::mutex lock;
    std::condition_variable return_signal;
    std::condition_variable freeze_signal;
    bool freeze_mode;     // some freeze has not been ended by its refill yet
    size_t freezes;       // freezes not yet ended
    bool refilling;       // one refill at a time
    size_t total_size;
    std::priority_queue<ChannelStat, std::vector<ChannelStat>, Later> ready_q;
    std::list<ChannelStat> in_use_q;
    size_t waiting_takers;

    ChannelPool(const ChannelPool&) = delete;
    ChannelPool& operator=(const ChannelPool&) = delete;
  };

  Connection();
  Connection(const ConnectionInfo& conn, const ProxyInfo* proxy, const TunnelInfo* tunnel);

  const ConnectionInfo& getConnectionInfo() const { return conn_info; }
  const ProxyInfo& getProxyInfo() const { return proxy_info; }
  const TunnelInfo& getTunnelInfo() const { return tunnel_info; }

  ChannelStat pop();
  void push(const ChannelStat& stat);
  void update(const ChannelStat& stat);
  bool isConnected2();
  void clear();

  // The shared pool (null for an unset connection).
  ChannelPool* getPool() const { return pool.get(); }

 private:
  friend class ConnectionManager;

  shared_pointer<ChannelPool> pool;
  ConnectionInfo conn_info;
  ProxyInfo proxy_info;
  TunnelInfo tunnel_info;
};

class ConnectionManager {
 public:
  static ConnectionManager& getInstance();

  int add(const ConnectionInfo& conn, const ProxyInfo* proxy, const TunnelInfo* tunnel);
  // `frozen`, when given, runs once the pool hands out no channel any more and before the
  // wait for the channels in use: the place to end what holds them.
  int reload(const ConnectionInfo& conn, const ProxyInfo* proxy, const TunnelInfo* tunnel,
             const std::function<void()>& frozen = std::function<void()>());
  void remove(uint64_t id);
  void clear();
  int get(uint64_t id, Connection& out);
  int get(std::vector<Connection>& out);

 private:
  ConnectionManager() = default;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  std::map<uint64_t, shared_pointer<Connection> > index;
  std::mutex lock;
};
