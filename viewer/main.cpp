// quillmarch-viewer: the helper's side of Quillmarch on the command line.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "TerminalText.hpp"
#include "ViewerCommands.hpp"
#include "ViewerOptions.hpp"
#include "base/Errors.hpp"

// Parses the arguments, runs the chosen command as one coroutine, and turns its outcome into the
// exit status: 2 for bad usage, 1 for another failure, else the command's own.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ViewerOptions options;
  try {
    options = parseViewerArguments(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  if (options.help) {
    std::fputs(viewerUsage(options.command).c_str(), stdout);
    return 0;
  }
  boost::asio::io_context io;
  // Stays 1 if the loop stops before the completion handler has run.
  int status = 1;
  std::exception_ptr failure;
  // On an exception s is only a default 0, so failure must be checked before status is trusted.
  boost::asio::co_spawn(io, ViewerCommands::run(options), [&](std::exception_ptr e, int s) {
    failure = e;
    status = s;
  });
  io.run();
  if (!failure) return status;
  try {
    std::rethrow_exception(failure);
  } catch (const UsageError& e) {
    // The command itself can also reject its usage once running, with the same status as a parsing
    // error.
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  } catch (...) {
    // The sentence may carry the relay's or the computer's words.
    const std::string said = TerminalText::printable(describeError(std::current_exception()));
    std::fprintf(stderr, "%s\n", said.c_str());
    return 1;
  }
}
