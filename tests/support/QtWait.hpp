#pragma once

#include <QApplication>

#include <chrono>
#include <thread>

// Runs the Qt event loop until `done` holds or 20 seconds have passed. A deadline in time,
// not a count of turns: processEvents returns at once when nothing is queued yet, so a count
// would run out before a call from another thread even arrives.
template <class Done>
void processUntil(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < end) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
