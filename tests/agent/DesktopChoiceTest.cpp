/*
 * Checks the two steps of picking a desktop: candidates turns facts about the session into an
 * ordered list of kinds, and openFirst walks such a list until one opens. The opener is passed in
 * as a function, so no real desktop is needed.
 */
#include "platform/linux/DesktopChoice.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using desktop::Kind;

TEST(DesktopChoice, TheSessionDecidesWhichDesktopsAreTriedAndInWhatOrder) {
  struct Case {
    desktop::SessionFacts facts;
    std::vector<Kind> expected;
  };
  // In the Wayland rows mutter leads when the desktop name contains GNOME or is empty, and x11
  // comes last only where the second flag is set. With neither flag set, x11 is still tried, so no
  // row expects an empty list.
  const std::vector<Case> cases = {
      {{"x11", false, true, "GNOME"}, {Kind::x11}},
      // X11 sessions stay on X11 even where a Wayland socket is lying about.
      {{"x11", true, true, "GNOME"}, {Kind::x11}},
      {{"wayland", true, true, "GNOME"}, {Kind::mutter, Kind::portal, Kind::wlroots, Kind::x11}},
      {{"wayland", true, false, "ubuntu:GNOME"}, {Kind::mutter, Kind::portal, Kind::wlroots}},
      {{"wayland", true, true, "KDE"}, {Kind::portal, Kind::wlroots, Kind::x11}},
      {{"wayland", true, false, "sway"}, {Kind::portal, Kind::wlroots}},
      // A screen helper started by the service manager may know only its Wayland socket.
      {{"", true, false, ""}, {Kind::mutter, Kind::portal, Kind::wlroots}},
      {{"tty", false, true, ""}, {Kind::x11}},
      {{"", false, false, ""}, {Kind::x11}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::candidates(c.facts), c.expected)
        << "type '" << c.facts.sessionType << "' desktop '" << c.facts.currentDesktop << "'";
  }
}

// Only the name works. The other accessors throw, so the test fails if openFirst touches a device
// of the desktop it opened.
struct Named : desktop::Desktop {
  explicit Named(Kind k) : kind(k) {}
  std::string name() const override { return desktop::kindName(kind); }
  platform::ScreenPlatform& screen() override { throw std::logic_error("unused"); }
  platform::InputPlatform& input() override { throw std::logic_error("unused"); }
  platform::DisplayModes& modes() override { throw std::logic_error("unused"); }
  Kind kind;
};

TEST(DesktopChoice, TheFirstDesktopThatOpensServesAndTheOthersAreLogged) {
  std::vector<std::string> lines;
  desktop::Options options;
  options.log = [&](const std::string& line) { lines.push_back(line); };
  std::vector<Kind> tried;
  auto opened = desktop::openFirst(
      {Kind::mutter, Kind::portal, Kind::wlroots}, options,
      [&](Kind kind, const desktop::Options&) -> std::unique_ptr<desktop::Desktop> {
        tried.push_back(kind);
        // The three kinds cover the three outcomes: an exception, a null result and a desktop. The
        // first two must both move on to the next kind, with different log lines.
        if (kind == Kind::mutter) throw std::runtime_error("the bus refused");
        if (kind == Kind::portal) return nullptr;
        return std::make_unique<Named>(kind);
      });
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->name(), "wlroots");
  EXPECT_EQ(tried, (std::vector<Kind>{Kind::mutter, Kind::portal, Kind::wlroots}));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Desktop mutter not usable: the bus refused",
                                      "Desktop portal not offered here.", "Desktop: wlroots."}));
  // A list that runs out gives null, not an exception. This call logs through the same options, so
  // it has to follow the comparison of lines.
  EXPECT_FALSE(desktop::openFirst({Kind::portal}, options,
                                  [](Kind, const desktop::Options&) { return nullptr; }));
}

}  // namespace
