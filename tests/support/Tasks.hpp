#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

// A coroutine started on an io_context whose outcome the test reads later, and which the test
// can cancel as a surrounding task would.
struct SpawnedTask {
  bool done = false;
  std::exception_ptr error;
  boost::asio::cancellation_signal cancel;

  // Rethrows the task's failure, if any.
  void get() const {
    if (error) std::rethrow_exception(error);
  }
};

// The task starts later, when the io_context runs: a coroutine lambda passed here must outlive
// the statement (name it), since its captures live in the lambda object.
inline std::shared_ptr<SpawnedTask> spawn(boost::asio::io_context& io,
                                          boost::asio::awaitable<void> task) {
  auto state = std::make_shared<SpawnedTask>();
  boost::asio::co_spawn(
      io, std::move(task),
      boost::asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
        state->done = true;
        state->error = e;
      }));
  return state;
}

// Runs the io_context until `until` holds. A wall-clock deadline turns a hang into a test
// failure instead of a stuck CI run.
inline void runUntil(boost::asio::io_context& io, const std::function<bool()>& until,
                     std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  io.restart();
  while (!until()) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("test task hung");
    io.run_one_for(std::chrono::milliseconds(50));
    if (io.stopped()) io.restart();
  }
}

// Runs `task` to its end and returns its outcome, rethrowing its failure.
inline void runTask(boost::asio::io_context& io, boost::asio::awaitable<void> task,
                    std::chrono::seconds deadline = std::chrono::seconds(20)) {
  auto state = spawn(io, std::move(task));
  runUntil(
      io, [&] { return state->done; }, deadline);
  state->get();
}

// gtest's ASSERT_* macros `return`, which a coroutine cannot; these end the coroutine by
// throwing instead, which fails the test through runTask.
#define CO_ASSERT_TRUE(condition)                                       \
  do {                                                                  \
    if (!(condition)) {                                                 \
      ADD_FAILURE() << "expected: " #condition;                         \
      throw std::runtime_error("assertion failed in a test coroutine"); \
    }                                                                   \
  } while (false)
#define CO_ASSERT_EQ(a, b)                                                         \
  do {                                                                             \
    const bool equal_ = ((a) == (b));                                              \
    EXPECT_EQ(a, b);                                                               \
    if (!equal_) throw std::runtime_error("assertion failed in a test coroutine"); \
  } while (false)
