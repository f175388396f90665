#pragma once

#include <functional>
#include <string>

namespace platform {

// Where a component's log lines go: one finished line per call, without timestamp or line
// end. The screen code and the platform layer write their lines through one of these, handed
// to them by the program's top level (the agent's log facility, or standard output in the
// development server), so that they need not know where the lines end up. It may be called
// from any thread the component runs on.
using LogLine = std::function<void(const std::string&)>;

}  // namespace platform
