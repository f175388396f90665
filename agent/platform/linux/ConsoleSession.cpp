/*
 * Finds the login session a process belongs to, then checks in logind's records whether it is on
 * the console. The overload taking proc supplies this process's own control groups and real user
 * ID; finding no session gives nullopt, not false.
 */
#include "platform/linux/ConsoleSession.hpp"

#include <unistd.h>

#include "platform/linux/LoginSession.hpp"

namespace ConsoleSession {

std::optional<bool> onConsole(const std::filesystem::path& runtime, std::string_view controlGroups,
                              std::uint32_t uid) {
  const auto session = loginSession::ofProcess(controlGroups, uid, runtime);
  if (!session) return std::nullopt;
  return loginSession::isOnConsole(runtime, *session, uid);
}

std::optional<bool> onConsole(const std::filesystem::path& runtime,
                              const std::filesystem::path& proc) {
  return onConsole(runtime, loginSession::controlGroupsOf(proc, ::getpid()), ::getuid());
}

}  // namespace ConsoleSession
