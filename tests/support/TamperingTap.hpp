#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "RelayServer.hpp"

// A man in the middle for the development relay: spoils one binary frame on its way from one
// side to the other, counting that direction's binary frames from 1. Text frames (the clear
// hello messages) pass untouched. Counts over the relay's whole life, so it is meant for a
// relay that carries one session. Called on the relay's thread only.
class TamperingTap : public RelayServer::FrameTap {
 public:
  enum class Fault {
    flip,     // one bit of the frame changed
    replay,   // the frame delivered twice
    reorder,  // the frame delivered after the one that follows it
    drop,     // the frame not delivered
  };

  explicit TamperingTap(Fault fault, int frame = 1, bool fromAgentSide = true)
      : fault_(fault), frame_(frame), fromAgentSide_(fromAgentSide) {}

  std::vector<RelayFrame> passing(bool fromAgentSide, RelayFrame frame) override {
    std::vector<RelayFrame> delivered;
    if (fromAgentSide != fromAgentSide_) {
      delivered.push_back(std::move(frame));
      return delivered;
    }
    if (frame.binary && ++binaryFrames_ == frame_) return spoil(std::move(frame));
    delivered.push_back(std::move(frame));
    if (held_) {
      delivered.push_back(std::move(*held_));
      held_.reset();
    }
    return delivered;
  }

 private:
  std::vector<RelayFrame> spoil(RelayFrame frame) {
    std::vector<RelayFrame> delivered;
    switch (fault_) {
      case Fault::flip:
        if (!frame.data.empty()) frame.data[frame.data.size() / 2] ^= 0x01;
        delivered.push_back(std::move(frame));
        break;
      case Fault::replay:
        delivered.push_back(frame);
        delivered.push_back(std::move(frame));
        break;
      case Fault::reorder:
        held_ = std::move(frame);
        break;
      case Fault::drop:
        break;
    }
    return delivered;
  }

  const Fault fault_;
  const int frame_;
  const bool fromAgentSide_;
  int binaryFrames_ = 0;
  std::optional<RelayFrame> held_;
};
