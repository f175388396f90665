#pragma once

#include <exception>
#include <string>
#include <utility>

// A sentence that ends an RFB session, shown or logged by whoever ran the session.
class RfbError : public std::exception {
 public:
  explicit RfbError(std::string description) : description_(std::move(description)) {}
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

// The byte stream under a session ended.
class ChannelClosed : public std::exception {
 public:
  const char* what() const noexcept override { return "The connection was closed."; }
};
