/*
 * Checks with one table how AgentMain::choose turns an argument list into a mode and its path
 * values.
 */
#include "AgentMain.hpp"

#include <gtest/gtest.h>

using AgentMain::Choice;
using AgentMain::Mode;

// The rows fix precedence as well as spelling: --daemon wins over an earlier --screen, and
// --screen wins over --uninstall. A trailing --install-from has no value and is ignored, so
// --uninstall before it still counts. When an argument does follow, it is taken as the value even
// if it looks like a flag, and the first of two --install-from pairs wins. Flags must match whole
// and in case.
TEST(AgentMain, RunModeChoice) {
  struct Case {
    std::vector<std::string> arguments;
    Choice choice;
  };
  const std::string app = "/opt/quillmarch-agent/quillmarch-agent";
  for (const Case& c : {
           Case{{app}, {Mode::application, {}}},
           Case{{app, "--daemon"}, {Mode::daemon, {}}},
           Case{{app, "--screen", "--daemon"}, {Mode::daemon, {}}},
           Case{{app, "--screen", "--uninstall"}, {Mode::screen, {}}},
           Case{{"--screen"}, {Mode::screen, {}}},  // the program path position counts too
           Case{{app, "--install-from", "/tmp/req.json"}, {Mode::installFrom, "/tmp/req.json"}},
           Case{{app, "--install-from"}, {Mode::application, {}}},
           Case{{app, "--uninstall", "--install-from"}, {Mode::uninstall, {}}},
           Case{{app, "--install-from", "--uninstall"}, {Mode::installFrom, "--uninstall"}},
           Case{{app, "--install-from", "a", "--install-from", "b"}, {Mode::installFrom, "a"}},
           Case{{app, "--uninstall", "--update-installed"}, {Mode::updateInstalled, {}}},
           Case{{app, "--uninstall"}, {Mode::uninstall, {}}},
           Case{{app, "--install-from", "/tmp/r.json", "--source", "/home/a/quillmarch-agent"},
                {Mode::installFrom, "/tmp/r.json", "/home/a/quillmarch-agent"}},
           Case{{app, "--source", "/home/a/quillmarch-agent", "--update-installed"},
                {Mode::updateInstalled, {}, "/home/a/quillmarch-agent"}},
           Case{{app, "--update-installed", "--source"}, {Mode::updateInstalled, {}}},
           Case{{app, "--Daemon"}, {Mode::application, {}}},
           Case{{app, "-daemon"}, {Mode::application, {}}},
           Case{{app, "---screen"}, {Mode::application, {}}},
           Case{{app, "--daemon=1", "unknown"}, {Mode::application, {}}},
       }) {
    // Choices are compared whole, so a row that leaves out a path also requires it to keep its
    // default. The printed arguments identify the failing row.
    EXPECT_EQ(AgentMain::choose(c.arguments), c.choice) << testing::PrintToString(c.arguments);
  }
}
