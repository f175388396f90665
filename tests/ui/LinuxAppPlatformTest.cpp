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

#include "ui/LinuxAppPlatform.hpp"
#include "ui/MachineInfo.hpp"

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
