#pragma once

#include <chrono>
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
// new one first. Every command has a bounded time for its reply: a Redis that hangs (stopped,
// overloaded, or a peer that accepts and never answers) fails the commands waiting on it, and
// the connection is dropped, so that no late reply can reach a caller that has given up and
// the next command starts afresh. Owned by the relay's store; used on the io_context thread
// only.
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

  static constexpr std::chrono::milliseconds kDefaultTimeout{2000};

  RedisConnection(boost::asio::io_context& io, Address address,
                  std::function<void(const std::string&)> log,
                  std::chrono::milliseconds timeout = kDefaultTimeout);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command; its reply (an error reply is a reply). Throws RelayStore::Unavailable
  // when Redis cannot be reached, the connection drops before the reply, or the reply is not
  // there within the time-out.
  boost::asio::awaitable<Reply> command(std::vector<std::string> args);
  // Sends the commands back to back without waiting between them (one round trip for all);
  // their replies in order. Fails as a whole, as `command` does, when a reply is not there
  // within the time-out of the sending or of the reply before it.
  boost::asio::awaitable<std::vector<Reply>> pipeline(std::vector<std::vector<std::string>> batch);

  // Whether the connection is up as far as the last exchange showed.
  bool up() const { return up_; }

  struct Waiter;
  struct Call;
  struct Part;
  struct Watch;

 private:
  static void onReply(redisAsyncContext* context, void* reply, void* privdata);
  bool ensureConnected();
  void dropped(const std::string& why);
  // Gives up the connection (its outstanding commands fail); the next command opens another.
  void reset(const std::string& why);

  boost::asio::io_context& io_;
  Address address_;
  std::function<void(const std::string&)> log_;
  std::chrono::milliseconds timeout_;
  redisAsyncContext* context_ = nullptr;
  std::shared_ptr<Watch> watch_;
  bool up_ = false;
  bool loggedDown_ = false;
  // Set while a connection is given up for a late reply: the commands behind it fail as late
  // too, whatever their own time-outs.
  bool givingUp_ = false;
};
