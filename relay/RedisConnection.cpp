#include "RedisConnection.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>

#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "RelayStore.hpp"

namespace asio = boost::asio;
using Reply = RedisConnection::Reply;

namespace {

// Replies are nested at most this deep and this wide before they are refused: what the relay's
// own scripts return is flat and short, and a reply is data from another process.
constexpr int kMaxDepth = 4;
constexpr std::size_t kMaxElements = 65536;

Reply convert(const redisReply& r, int depth) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::integer;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      out.type = r.type == REDIS_REPLY_STRING   ? Reply::Type::string
                 : r.type == REDIS_REPLY_STATUS ? Reply::Type::status
                                                : Reply::Type::error;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::array;
      if (depth >= kMaxDepth || r.elements > kMaxElements) {
        out.type = Reply::Type::error;
        out.text = "reply too large";
        break;
      }
      for (std::size_t i = 0; i < r.elements; ++i) {
        out.elements.push_back(convert(*r.element[i], depth + 1));
      }
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

// A command's caller, resumed through its own executor once the replies (or the failure) are
// known, never from inside hiredis's callback.
struct RedisConnection::Waiter {
  virtual ~Waiter() = default;
  virtual void complete(std::optional<std::vector<Reply>> replies) = 0;
};

// One pipeline of commands in flight: its replies as they come, and its time-out. It ends
// exactly once, with every reply or at the first failure (the connection lost, or the time-out);
// whatever hiredis reports for it after that is dropped, so a reply that comes too late never
// reaches anyone.
struct RedisConnection::Call : std::enable_shared_from_this<RedisConnection::Call> {
  Call(asio::io_context& io, std::weak_ptr<RedisConnection> connection)
      : timer(io), owner(std::move(connection)) {}

  void finish(bool ok) {
    if (done) return;
    done = true;
    timer.cancel();
    waiter->complete(ok ? std::optional(std::move(replies)) : std::nullopt);
  }

  // The time-out runs from the sending, and again from each reply: a long pipeline that Redis
  // works through steadily is not cut short; a Redis that stops answering is, within one
  // time-out.
  void arm(std::chrono::milliseconds timeout) {
    timer.expires_after(timeout);
    timer.async_wait([weak = weak_from_this(), timeout](boost::system::error_code ec) {
      const auto call = weak.lock();
      if (ec || !call || call->done) return;
      // Replies come in order on one connection: whatever was sent after this call waits
      // behind it, so the connection as a whole is given up, this call with it.
      if (const auto connection = call->owner.lock()) {
        connection->reset("no reply within " + std::to_string(timeout.count()) + " ms");
      }
      call->late = true;
      call->finish(false);
    });
  }

  std::unique_ptr<Waiter> waiter;
  std::vector<Reply> replies;
  std::size_t outstanding = 0;
  bool done = false;
  bool late = false;  // ended by its time-out
  asio::steady_timer timer;
  std::weak_ptr<RedisConnection> owner;
};

namespace {

template <typename Handler>
struct WaiterFor final : RedisConnection::Waiter {
  explicit WaiterFor(Handler h) : handler(std::move(h)) {}
  void complete(std::optional<std::vector<Reply>> replies) override {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor,
               [h = std::move(handler), r = std::move(replies)]() mutable { h(std::move(r)); });
  }
  Handler handler;
};

}  // namespace

// hiredis's private data for one command of a call.
struct RedisConnection::Part {
  std::shared_ptr<Call> call;
  std::size_t index = 0;
};

void RedisConnection::onReply(redisAsyncContext* context, void* reply, void* privdata) {
  const std::unique_ptr<Part> part(static_cast<Part*>(privdata));
  Call& call = *part->call;
  if (call.done) return;
  if (!reply) {
    const auto* self = static_cast<const RedisConnection*>(context->data);
    call.late = self && self->givingUp_;
    return call.finish(false);
  }
  call.replies[part->index] = convert(*static_cast<redisReply*>(reply), 0);
  if (--call.outstanding == 0) return call.finish(true);
  if (const auto* self = static_cast<const RedisConnection*>(context->data))
    call.arm(self->timeout_);
}

// The readiness watches of one hiredis context: hiredis asks for reads and writes through its
// event hooks, and the watches call back into it. The descriptor stays hiredis's: it is released,
// never closed, when the context goes.
struct RedisConnection::Watch : std::enable_shared_from_this<RedisConnection::Watch> {
  Watch(asio::io_context& io, redisAsyncContext* c, RedisConnection* owner)
      : context(c), connection(owner), fd(io, c->c.fd) {}

  redisAsyncContext* context;
  RedisConnection* connection;
  asio::posix::stream_descriptor fd;
  bool reading = false, writing = false;

  void waitRead() {
    fd.async_wait(asio::posix::stream_descriptor::wait_read,
                  [self = shared_from_this()](boost::system::error_code ec) {
                    if (ec || !self->context || !self->reading) return;
                    redisAsyncHandleRead(self->context);
                    if (self->context && self->reading) self->waitRead();
                  });
  }
  void waitWrite() {
    fd.async_wait(asio::posix::stream_descriptor::wait_write,
                  [self = shared_from_this()](boost::system::error_code ec) {
                    if (ec || !self->context || !self->writing) return;
                    self->writing = false;
                    redisAsyncHandleWrite(self->context);
                  });
  }
  void end() {
    context = nullptr;
    boost::system::error_code ignored;
    fd.cancel(ignored);
    fd.release();
  }

  static Watch& of(void* data) { return *static_cast<Watch*>(data); }
  static void addRead(void* data) {
    auto& w = of(data);
    if (w.reading || !w.context) return;
    w.reading = true;
    w.waitRead();
  }
  static void delRead(void* data) { of(data).reading = false; }
  static void addWrite(void* data) {
    auto& w = of(data);
    if (w.writing || !w.context) return;
    w.writing = true;
    w.waitWrite();
  }
  static void delWrite(void* data) { of(data).writing = false; }
  static void cleanup(void* data) {
    auto& w = of(data);
    redisAsyncContext* const ending = w.context;
    w.end();
    if (w.connection && w.connection->context_ == ending) w.connection->context_ = nullptr;
  }
};

std::optional<RedisConnection::Address> RedisConnection::parse(const std::string& url,
                                                               std::string& error) {
  if (url.rfind("rediss://", 0) == 0) {
    error =
        "rediss:// is not supported: this build's hiredis (Debian 12, 0.14) has no TLS; reach "
        "Redis over a private network or a local TLS tunnel and name it with redis://";
    return std::nullopt;
  }
  constexpr std::string_view scheme = "redis://";
  if (url.rfind(scheme, 0) != 0) {
    error = "the Redis address must look like redis://[:password@]host:port[/db]";
    return std::nullopt;
  }
  std::string rest = url.substr(scheme.size());
  Address address;
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    std::string user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (user.empty() || user.front() != ':') {
      error = "the Redis address's password must be written as :password@";
      return std::nullopt;
    }
    address.password = user.substr(1);
  }
  if (const auto slash = rest.find('/'); slash != std::string::npos) {
    const std::string db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    const auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), address.db);
    if (!db.empty() && (ec != std::errc() || end != db.data() + db.size() || address.db < 0)) {
      error = "the Redis address's database must be a number";
      return std::nullopt;
    }
  }
  const auto colon = rest.rfind(':');
  address.host = colon == std::string::npos ? rest : rest.substr(0, colon);
  if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']') {
    address.host = address.host.substr(1, address.host.size() - 2);
  }
  if (colon != std::string::npos) {
    const std::string port = rest.substr(colon + 1);
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), address.port);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
      error = "the Redis address's port must be a number";
      return std::nullopt;
    }
  }
  if (address.host.empty()) {
    error = "the Redis address names no host";
    return std::nullopt;
  }
  return address;
}

RedisConnection::RedisConnection(asio::io_context& io, Address address,
                                 std::function<void(const std::string&)> log,
                                 std::chrono::milliseconds timeout)
    : io_(io),
      address_(std::move(address)),
      log_(std::move(log)),
      timeout_(std::max(timeout, std::chrono::milliseconds(1))) {}

RedisConnection::~RedisConnection() {
  log_ = nullptr;
  if (watch_) watch_->connection = nullptr;
  // Frees the context at once; outstanding commands hear of it through their callbacks.
  if (context_) redisAsyncFree(context_);
}

void RedisConnection::dropped(const std::string& why) {
  up_ = false;
  if (!loggedDown_ && log_) log_("redis unreachable: " + why);
  loggedDown_ = true;
}

void RedisConnection::reset(const std::string& why) {
  dropped(why);
  redisAsyncContext* const ending = context_;
  if (!ending) return;
  context_ = nullptr;
  // Fails every command still waiting on it (their calls end once, here) and closes the socket,
  // so a reply Redis sends later has nowhere to go.
  givingUp_ = true;
  redisAsyncFree(ending);
  givingUp_ = false;
}

bool RedisConnection::ensureConnected() {
  if (context_) return true;
  redisAsyncContext* c = redisAsyncConnect(address_.host.c_str(), address_.port);
  if (!c) {
    dropped("out of memory");
    return false;
  }
  if (c->err) {
    dropped(c->errstr);
    redisAsyncFree(c);
    return false;
  }
  c->data = this;
  watch_ = std::make_shared<Watch>(io_, c, this);
  c->ev.data = watch_.get();
  c->ev.addRead = &Watch::addRead;
  c->ev.delRead = &Watch::delRead;
  c->ev.addWrite = &Watch::addWrite;
  c->ev.delWrite = &Watch::delWrite;
  c->ev.cleanup = &Watch::cleanup;
  redisAsyncSetConnectCallback(c, [](const redisAsyncContext* ac, int status) {
    auto* self = static_cast<RedisConnection*>(ac->data);
    if (!self) return;
    if (status != REDIS_OK) {
      self->dropped(ac->errstr);
    }
  });
  redisAsyncSetDisconnectCallback(c, [](const redisAsyncContext* ac, int status) {
    auto* self = static_cast<RedisConnection*>(ac->data);
    if (!self) return;
    if (self->context_ == ac) self->context_ = nullptr;
    if (status != REDIS_OK) self->dropped(ac->errstr);
  });
  context_ = c;
  // Sent ahead of everything else on the new connection; pipelined, so nothing waits for them.
  auto ignore = [](redisAsyncContext*, void*, void*) {};
  if (!address_.password.empty()) {
    const char* argv[] = {"AUTH", address_.password.c_str()};
    const size_t lens[] = {4, address_.password.size()};
    redisAsyncCommandArgv(c, ignore, nullptr, 2, argv, lens);
  }
  if (address_.db != 0) {
    const std::string db = std::to_string(address_.db);
    const char* argv[] = {"SELECT", db.c_str()};
    const size_t lens[] = {6, db.size()};
    redisAsyncCommandArgv(c, ignore, nullptr, 2, argv, lens);
  }
  return true;
}

asio::awaitable<Reply> RedisConnection::command(std::vector<std::string> args) {
  std::vector<std::vector<std::string>> batch;
  batch.push_back(std::move(args));
  std::vector<Reply> replies = co_await pipeline(std::move(batch));
  co_return std::move(replies.front());
}

asio::awaitable<std::vector<Reply>> RedisConnection::pipeline(
    std::vector<std::vector<std::string>> batch) {
  auto keep = shared_from_this();
  if (batch.empty()) co_return std::vector<Reply>();
  if (!ensureConnected()) throw RelayStore::Unavailable("Redis cannot be reached");
  auto call = std::make_shared<Call>(io_, weak_from_this());
  call->replies.resize(batch.size());
  auto replies = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                               void(std::optional<std::vector<Reply>>)>(
      [&](auto handler) {
        call->waiter = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (std::size_t i = 0; i < batch.size(); ++i) {
          argv.clear();
          lens.clear();
          for (const auto& a : batch[i]) {
            argv.push_back(a.data());
            lens.push_back(a.size());
          }
          auto part = std::make_unique<Part>(Part{call, i});
          if (!context_ ||
              redisAsyncCommandArgv(context_, &onReply, part.get(), static_cast<int>(argv.size()),
                                    argv.data(), lens.data()) != REDIS_OK) {
            // The commands sent before this one fail with the connection or are ignored.
            return call->finish(false);
          }
          part.release();
          ++call->outstanding;
        }
        call->arm(timeout_);
      },
      asio::use_awaitable);
  if (!replies) {
    if (call->late) throw RelayStore::Unavailable("Redis did not answer in time");
    dropped("the connection to Redis was lost");
    throw RelayStore::Unavailable("Redis cannot be reached");
  }
  if (!up_ && loggedDown_ && log_) log_("redis reachable again");
  up_ = true;
  loggedDown_ = false;
  co_return std::move(*replies);
}
