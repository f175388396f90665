#include "AgentApplication.hpp"
#include "AgentMain.hpp"

int main(int argc, char** argv) {
  return AgentMain::main(argc, argv, {.application = runAgentApplication});
}
