#pragma once

#include <boost/asio/awaitable.hpp>

#include "ViewerOptions.hpp"

// The program's commands, each a task on the program's one executor that prints its lines on
// standard output and returns the exit status; failures leave as ShareError (status 1).
namespace ViewerCommands {

boost::asio::awaitable<int> run(ViewerOptions options);

}  // namespace ViewerCommands
