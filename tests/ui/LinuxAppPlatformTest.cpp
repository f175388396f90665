// The X11 desktop of the interactive application: the computer's name, XTest as the input
// permission, and the UI calls that arrive from the model's thread (alert, sharing bar).
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QtWait.hpp"

#include "platform/linux/X11WindowManager.hpp"
#include "ui/LinuxAppPlatform.hpp"
#include "ui/MachineInfo.hpp"

// Xlib comes last: its macros clash with Qt's and GoogleTest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

TEST(MachineInfo, ReadsThePrettyHostnameWithShellQuoting) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"PRETTY_HOSTNAME=\"Anna's Laptop\"\n", "Anna's Laptop"},
      {"PRETTY_HOSTNAME='Büro \"PC\" \\n'", "Büro \"PC\" \\n"},
      {"PRETTY_HOSTNAME=Kitchen\\ PC", "Kitchen PC"},
      {"ICON_NAME=computer\nPRETTY_HOSTNAME=\"a \\\"b\\\" \\\\ c \\x\"\n", "a \"b\" \\ c \\x"},
      {"  PRETTY_HOSTNAME = \"Spaced\"  \r\nCHASSIS=laptop\n", "Spaced"},
      {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
      {"# PRETTY_HOSTNAME=Old\n; PRETTY_HOSTNAME=Older\nCHASSIS=laptop\n", std::nullopt},
      {"PRETTY_HOSTNAME_SHORT=x\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [contents, name] : cases) {
    EXPECT_EQ(ui::prettyHostname(contents), name) << contents;
  }
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST(LinuxAppPlatform, ComputerNameIsThePrettyNameElseTheHostName) {
  const auto file =
      std::filesystem::temp_directory_path() / ("machine-info-" + std::to_string(getpid()));
  LinuxAppPlatform platform({.machineInfo = file});
  EXPECT_EQ(platform.computerName(), hostName());  // no file
  std::ofstream(file) << "PRETTY_HOSTNAME=\"Ana's Mac\"\n";
  EXPECT_EQ(platform.computerName(), "Ana's Mac");
  std::ofstream(file) << "PRETTY_HOSTNAME=\n";
  EXPECT_EQ(platform.computerName(), hostName());
  std::filesystem::remove(file);
}

TEST(LinuxAppPlatform, InputIsTrustedWhereTheServerHasXTest) {
  EXPECT_FALSE(LinuxAppPlatform({.display = ":65000"}).accessibilityTrusted(true));
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs a real X server";
  EXPECT_TRUE(LinuxAppPlatform({}).accessibilityTrusted(false));  // Xvfb offers XTEST
  EXPECT_TRUE(LinuxAppPlatform({}).screenCaptureAllowed());
}

TEST(LinuxAppPlatform, AlertFromTheModelThreadWaitsForThePersonsChoice) {
  QWidget window;
  LinuxAppPlatform platform({.window = &window});
  struct Seen {
    QString text, informative, defaultButton;
    std::vector<QString> buttons;
  } seen;
  // Answers the alert from inside its own modal loop, choosing the second button.
  QTimer answerer;
  QObject::connect(&answerer, &QTimer::timeout, [&] {
    QMessageBox* box = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* shown = qobject_cast<QMessageBox*>(top); shown && shown->isVisible()) box = shown;
    }
    if (!box) return;
    answerer.stop();
    seen.text = box->text();
    seen.informative = box->informativeText();
    seen.defaultButton = box->defaultButton()->text();
    for (auto* b : box->buttons()) seen.buttons.push_back(b->text());
    for (auto* b : box->buttons()) {
      if (b->text() == "Cancel") b->click();
    }
  });
  answerer.start(5);
  std::atomic<int> chosen = -2;
  std::thread model([&] {
    chosen = platform.alert("Update the installed agent?",
                            "Any active remote session will disconnect. Your saved connection "
                            "will still work.",
                            {"Update", "Cancel"});
  });
  processUntil([&] { return chosen != -2; });
  if (chosen == -2) {
    // Never left hanging: the thread waits for the UI thread, so close what is open for it.
    ADD_FAILURE() << "the alert was never answered";
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(top)) box->reject();
    }
    processUntil([&] { return chosen != -2; });
  }
  if (chosen == -2) {
    model.detach();
    return;
  }
  model.join();
  EXPECT_EQ(chosen, 1);
  EXPECT_EQ(seen.text, "Update the installed agent?");
  EXPECT_EQ(seen.informative,
            "Any active remote session will disconnect. Your saved connection will still work.");
  EXPECT_EQ(seen.defaultButton, "Update");
  EXPECT_EQ(seen.buttons.size(), 2u);
}

// How a top-level window stands on the X server, as another client (a task bar, the person)
// sees it: mapped or not, its ICCCM state as the window manager set it, and whether the window
// manager calls it the active window.
struct WindowState {
  bool viewable = false;
  long wmState = -1;  // 1 normal, 3 iconic; -1 when no window manager set one
  bool active = false;
};

long cardinalOrWindow(::Display* d, ::Window window, const char* name, Atom type) {
  const Atom property = XInternAtom(d, name, False);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long value = -1;
  if (XGetWindowProperty(d, window, property, 0, 2, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data && format == 32 && count >= 1) {
    value = *reinterpret_cast<long*>(data);
  }
  if (data) XFree(data);
  return value;
}

WindowState stateOf(const QWidget& widget) {
  WindowState state;
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return state;
  const auto window = static_cast<::Window>(widget.winId());
  XWindowAttributes attributes;
  if (XGetWindowAttributes(d, window, &attributes)) {
    state.viewable = attributes.map_state == IsViewable;
  }
  state.wmState = cardinalOrWindow(d, window, "WM_STATE", XInternAtom(d, "WM_STATE", False));
  state.active = cardinalOrWindow(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW) ==
                 static_cast<long>(window);
  XCloseDisplay(d);
  return state;
}

// While sharing, the agent's window is out of the way of the shared screen: iconified by the
// window manager, or hidden where there is none to do it. When the session ends it is back,
// in front and active, so the person sees the ending and its buttons.
TEST(LinuxAppPlatform, TheWindowStepsAsideWhileSharingAndComesBackAfter) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs a real X server";
  const bool managed = x11::windowManagerRunning();
  SCOPED_TRACE(managed ? "with a window manager" : "without a window manager");
  QWidget window;
  window.setWindowTitle(QStringLiteral("Quillmarch Agent"));
  window.resize(460, 200);
  LinuxAppPlatform platform({.window = &window});
  window.show();
  window.raise();
  window.activateWindow();
  // Up and active first: a window manager may still act on the first activation later.
  // Qt has heard of it too (focus and state), so nothing of it is still on its way.
  const auto upFront = [&] {
    const WindowState s = stateOf(window);
    return s.viewable && (!managed || (s.wmState == 1 && s.active && window.isActiveWindow())) &&
           !window.isMinimized();
  };
  processUntil(upFront);
  ASSERT_TRUE(upFront());

  for (int session = 0; session < 2; ++session) {
    std::thread([&] { platform.minimizeWindow(); }).join();
    // Iconic as the window manager says (a compositing one may keep an iconic window mapped
    // and just not draw it), or unmapped where there is none.
    const auto outOfTheWay = [&] {
      const WindowState s = stateOf(window);
      return managed ? s.wmState == 3 : !s.viewable;
    };
    processUntil(outOfTheWay);
    EXPECT_TRUE(outOfTheWay()) << "the window covers the shared screen in session " << session;

    std::thread([&] { platform.restoreWindow(); }).join();
    processUntil(upFront);
    const WindowState back = stateOf(window);
    EXPECT_TRUE(back.viewable) << "session " << session;
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    if (managed) {
      EXPECT_EQ(back.wmState, 1) << "still iconic after session " << session;
      EXPECT_TRUE(back.active) << "not the active window after session " << session;
    }
  }
}

QWidget* barShowing(const QString& text) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* label = top->findChild<QLabel*>("text");
    if (label && label->text() == text && top->isVisible()) return top;
  }
  return nullptr;
}

TEST(LinuxAppPlatform, SharingBarMadeAndDroppedFromTheModelThread) {
  LinuxAppPlatform platform({});
  std::atomic<int> stops = 0;
  std::shared_ptr<void> bar;
  std::thread([&] { bar = platform.showSharingBar("Ana", [&] { ++stops; }); }).join();
  const QString text = QStringLiteral(u"●  Your screen is shared with Ana");
  processUntil([&] { return barShowing(text) != nullptr; });
  QWidget* panel = barShowing(text);
  ASSERT_TRUE(panel);
  panel->findChild<QPushButton*>("stop")->click();
  EXPECT_EQ(stops, 1);
  std::thread([&] { bar.reset(); }).join();
  processUntil([&] { return barShowing(text) == nullptr; });
  EXPECT_FALSE(barShowing(text));
}

}  // namespace
