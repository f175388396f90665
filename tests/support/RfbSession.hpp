#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "Fakes.hpp"
#include "MemoryChannel.hpp"
#include "Tasks.hpp"
#include "TestViewer.hpp"
#include "rfb/RfbServer.hpp"

// A server session over an in-memory pipe with a fake screen and input, and a test viewer on
// the other end. The pacing is shortened so tests run fast; nothing asserts on time.
class RfbSessionTest : public ::testing::Test {
 protected:
  explicit RfbSessionTest(FrameSize size = {256, 192}) : screen(size) {}

  void start(std::string name = "Test Desk") {
    server = std::make_unique<RfbServer>(
        pipe.server(), screen, input, std::move(name),
        RfbServer::Timing{std::chrono::milliseconds(1), std::chrono::milliseconds(2)});
    running = spawn(io, server->run());
  }

  // Runs a viewer script to its end.
  void viewerDoes(boost::asio::awaitable<void> script) { runTask(io, std::move(script)); }

  // Waits for the session to end; returns its sentence, or "" for a normal end.
  std::string outcome() {
    runUntil(io, [&] { return running->done; });
    try {
      running->get();
    } catch (const RfbError& e) {
      return e.description();
    }
    return "";
  }

  boost::asio::io_context io;
  MemoryPipe pipe{io.get_executor()};
  FakeScreen screen;
  RecordingInput input;
  TestViewer viewer{pipe.viewer()};
  std::unique_ptr<RfbServer> server;
  std::shared_ptr<SpawnedTask> running;
};
