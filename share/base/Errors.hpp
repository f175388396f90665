#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

// The error values shared by the whole program. Each carries the finished sentence meant
// for a person; lower layers pass them up unchanged.

// A failure of the share library or the application. `computerUnavailable` marks failures
// that mean an installed computer is offline or stopped responding.
class ShareError : public std::exception {
 public:
  explicit ShareError(std::string description, bool computerUnavailable = false)
      : description_(std::move(description)), computerUnavailable_(computerUnavailable) {}

  const std::string& description() const noexcept { return description_; }
  bool computerUnavailable() const noexcept { return computerUnavailable_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
  bool computerUnavailable_;
};

// A waiting task was cancelled. Cancellation is never a failure: whoever catches this ends
// quietly.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// Whether the task that owns `state` was cancelled. Used as
// `isCancelled(co_await boost::asio::this_coro::cancellation_state)`, which never throws.
inline bool isCancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// True when the exception is a cancellation, either ours or Asio's operation_aborted.
inline bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return true;
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The sentence an error carries, as a person is shown it: our errors keep their finished
// sentence as what(); anything that is not an exception gets a plain one.
inline std::string describeError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "An unknown error occurred.";
  }
}
