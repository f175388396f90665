#pragma once

#include <string_view>

// Every fixed place of the agent on a Linux system, in one list. The paths are absolute on the
// installed system; the program resolves them under one root folder, which is "/" except in
// tests (QUILLMARCH_ROOT), so a test's files all land in its own temporary folder.
//
// A program folder holds the executable, a file `version` with the release's version and the
// signed manifest in Signature/. The packaged one belongs to the package manager and is never
// rewritten by the program; the installed one belongs to the installer, which lays it down
// for unattended access and replaces it on updates.
namespace agentPaths {

inline constexpr std::string_view executableName = "quillmarch-agent";
// Inside a program folder.
inline constexpr std::string_view versionFile = "version";

inline constexpr std::string_view packagedProgram = "/usr/lib/quillmarch-agent";
inline constexpr std::string_view packagedExecutable = "/usr/lib/quillmarch-agent/quillmarch-agent";
inline constexpr std::string_view installedProgram = "/opt/quillmarch-agent";
inline constexpr std::string_view installedExecutable = "/opt/quillmarch-agent/quillmarch-agent";

// State of an installation: agent.json is root's alone; owner.txt and computer-id.txt are read
// by the interactive application as well.
inline constexpr std::string_view dataFolder = "/var/lib/quillmarch-agent";
inline constexpr std::string_view configPath = "/var/lib/quillmarch-agent/agent.json";
inline constexpr std::string_view ownerPath = "/var/lib/quillmarch-agent/owner.txt";
inline constexpr std::string_view computerIdPath = "/var/lib/quillmarch-agent/computer-id.txt";

inline constexpr std::string_view logFile = "/var/log/quillmarch-agent.log";
inline constexpr std::string_view localSocket = "/run/quillmarch-agent.sock";

// The service definitions the installer writes, and the enablement links systemd makes.
inline constexpr std::string_view daemonUnit = "/etc/systemd/system/net.quillmarch.agent.service";
inline constexpr std::string_view screenUnit =
    "/etc/systemd/user/net.quillmarch.agent.screen.service";
inline constexpr std::string_view daemonWants =
    "/etc/systemd/system/multi-user.target.wants/net.quillmarch.agent.service";
inline constexpr std::string_view screenWants =
    "/etc/systemd/user/graphical-session.target.wants/net.quillmarch.agent.screen.service";

}  // namespace agentPaths
