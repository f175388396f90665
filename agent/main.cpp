/*
 * Passes the arguments and three mode functions to AgentMain::main, whose result becomes the exit
 * status.
 */
#include "AgentApplication.hpp"
#include "AgentMain.hpp"
#include "ServiceModes.hpp"

int main(int argc, char** argv) {
  return AgentMain::main(
      argc, argv,
      {.application = runAgentApplication, .daemon = runDaemon, .screen = runScreenHelper});
}
