#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

struct redisAsyncContext;

// One connection to Redis, driven by hiredis's asynchronous API on the relay's io_context: the
// socket's readiness is watched with a posix::stream_descriptor, so no thread ever blocks on
// Redis. Commands are pipelined on the one connection; a command sent while it is down opens a
// new one first. Owned by the relay's store; used on the io_context thread only.
class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  // redis://[:password@]host:port[/db]
  struct Address {
    std::string host;
    std::uint16_t port = 6379;
    std::string password;
    int db = 0;
  };
  // The address in `url`, or none and the reason in `error` (TLS included: Debian 12's hiredis
  // 0.14 has no TLS, so rediss:// is refused rather than sent in the clear).
  static std::optional<Address> parse(const std::string& url, std::string& error);

  struct Reply {
    enum class Type { nil, integer, string, status, error, array };
    Type type = Type::nil;
    long long integer = 0;
    std::string text;  // string, status and error replies
    std::vector<Reply> elements;
  };

  RedisConnection(boost::asio::io_context& io, Address address,
                  std::function<void(const std::string&)> log);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command; its reply (an error reply is a reply). Throws RelayStore::Unavailable
  // when Redis cannot be reached or the connection drops before the reply.
  boost::asio::awaitable<Reply> command(std::vector<std::string> args);

  // Whether the connection is up as far as the last exchange showed.
  bool up() const { return up_; }

  struct Waiter;
  struct Watch;

 private:
  bool ensureConnected();
  void dropped(const std::string& why);

  boost::asio::io_context& io_;
  Address address_;
  std::function<void(const std::string&)> log_;
  redisAsyncContext* context_ = nullptr;
  std::shared_ptr<Watch> watch_;
  bool up_ = false;
  bool loggedDown_ = false;
};
