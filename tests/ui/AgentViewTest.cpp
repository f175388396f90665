// The agent's window against a fake model: every step's texts, styles and buttons, the keys,
// the footer of an existing installation, and the window's wiring.
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QtWait.hpp"

#include "ui/AgentApp.hpp"
#include "ui/AgentView.hpp"
#include "ui/CheckCodeText.hpp"
#include "ui/FormattedText.hpp"
#include "ui/TextStyle.hpp"

namespace {

using Calls = std::vector<std::string>;

// Records every call as a short line.
class FakeCommands : public AgentCommands {
 public:
  // Calls back before it returns, with a default snapshot, so whoever observes must be ready to
  // draw by then. The call itself isn't recorded: a list that is still empty means no command was
  // given.
  void observe(std::function<void(const AgentSnapshot&)> onChange) override {
    onChange_ = std::move(onChange);
    onChange_(AgentSnapshot{});
  }
  void start() override { calls.push_back("start"); }
  void setCode(const std::string& text) override { calls.push_back("setCode(" + text + ")"); }
  void connectTyped() override { calls.push_back("connectTyped"); }
  // The argument goes into the text, so a test can't take a Decline for an Allow.
  void answer(bool allow) override { calls.push_back(allow ? "answer(true)" : "answer(false)"); }
  void askForControl() override { calls.push_back("askForControl"); }
  void backToCode() override { calls.push_back("backToCode"); }
  void reopen() override { calls.push_back("reopen"); }
  void stopSharing() override { calls.push_back("stopSharing"); }
  void updateInstalled() override { calls.push_back("updateInstalled"); }
  void removeInstalled() override { calls.push_back("removeInstalled"); }
  void openScreenRecordingSettings() override { calls.push_back("openScreenRecordingSettings"); }

  // In the order they came. Tests mostly compare the whole list, so a command sent twice or one
  // too many fails just like a missing one.
  Calls calls;
  // Public so that a test can play the model: it sends snapshots through this at a moment and from
  // a thread of its choice. It is empty until observe() has run, and calling an empty
  // std::function throws.
  std::function<void(const AgentSnapshot&)> onChange_;
};

// The defaults stand for a person who can only watch and for no security number, so a case names
// just what it is about.
AgentSnapshot snap(AgentStep step, std::string code = {}, bool canControl = false,
                   std::string checkCode = {}) {
  // The fields are filled by position. code and checkCode are both strings, so swapping them would
  // still compile and put the number in the wrong place.
  return AgentSnapshot{std::move(step), std::move(code), canControl, std::move(checkCode)};
}

// Sorts a label by its font first and by its colour after that. Bold text at the normal size is
// therefore no title and still gets its colour checked.
std::string styleOf(const QLabel& label) {
  const QColor colour = label.palette().color(QPalette::WindowText);
  // Measured against the application's own font, not a fixed size, so the result doesn't depend on
  // the desktop's font setting.
  if (label.font().bold() && label.font().pointSizeF() > QApplication::font().pointSizeF()) {
    return "title";
  }
  if (colour == ui::problemRed()) return "red";
  if (colour == QApplication::palette().color(QPalette::PlaceholderText)) return "secondary";
  // A colour that is none of the three known ones is recorded as a failure here, but the row still
  // comes back as "text", so the caller's comparison goes on and shows where it was.
  EXPECT_EQ(colour, QApplication::palette().color(QPalette::WindowText));
  return "text";
}

// What a button shows: Qt draws "&&" as "&" and hides a single "&", which marks the letter after
// it as the button's Alt shortcut.
QString shownText(const QString& text) {
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Steps over the marker and takes the next character as it is: "Allow && Install" gives "Allow
    // & Install", "&Allow" gives "Allow". A "&" at the very end has nothing to mark and stays.
    if (text[i] == u'&' && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return shown;
}

// The visible content, top to bottom: "style|text" for texts (formatted ones as their HTML),
// "field|text", "progress", "divider", and "buttons|A*,B" for a row (* marks the default).
void describe(const QLayout& layout, const QWidget& top, std::vector<std::string>& rows) {
  // Walks the layout in its own order, so the rows also check the order on the screen. Visibility
  // is asked relative to top, because these tests also describe views that are never shown, where
  // isVisible() would be false for everything.
  for (int i = 0; i < layout.count(); ++i) {
    QLayoutItem* item = layout.itemAt(i);
    // A layout directly inside a layout is taken for a row of buttons. It gives a row even when
    // none of its buttons is visible: then just "buttons|".
    if (QLayout* row = item->layout()) {
      std::string titles;
      for (int j = 0; j < row->count(); ++j) {
        auto* button = qobject_cast<QPushButton*>(row->itemAt(j)->widget());
        // A stretch or spacer has no widget; the cast turns that null into null and the item is
        // skipped, like a hidden button.
        if (!button || !button->isVisibleTo(&top)) continue;
        if (!titles.empty()) titles += ",";
        titles += shownText(button->text()).toStdString() + (button->isDefault() ? "*" : "");
      }
      rows.push_back("buttons|" + titles);
      continue;
    }
    QWidget* widget = item->widget();
    if (!widget || !widget->isVisibleTo(&top)) continue;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      // The label's text is taken raw, so a formatted label shows its tags and entities here, and
      // a plain one shows the very characters it was given.
      rows.push_back(styleOf(*label) + "|" + label->text().toStdString());
    } else if (auto* field = qobject_cast<QLineEdit*>(widget)) {
      rows.push_back("field|" + field->text().toStdString());
    } else if (qobject_cast<QProgressBar*>(widget)) {
      rows.push_back("progress");
    } else if (auto* frame = qobject_cast<QFrame*>(widget);
               frame && frame->frameShape() == QFrame::HLine) {
      // Only a horizontal line counts as a divider. Another frame falls through to the next branch
      // and is described by what it holds.
      rows.push_back("divider");
    } else if (widget->layout()) {
      // A container adds its rows in its own place, so the list stays flat and a test can't tell
      // nested content from direct content. An unknown widget without a layout leaves no row.
      describe(*widget->layout(), top, rows);
    }
  }
}

// The view must already have a layout, as it is dereferenced unchecked. The view is also the
// widget that visibility is measured against.
std::vector<std::string> describe(const AgentView& view) {
  std::vector<std::string> rows;
  describe(*view.layout(), view, rows);
  return rows;
}

// Looks by the text a person reads, so "Allow & Install" is found although the button holds a
// doubled "&". Hidden buttons don't count; null means that no visible one has this title.
QPushButton* button(const AgentView& view, const QString& title) {
  for (auto* b : view.findChildren<QPushButton*>()) {
    if (shownText(b->text()) == title && b->isVisibleTo(&view)) return b;
  }
  return nullptr;
}

// A view whose installation and bundle the test sets.
struct ViewFixture {
  // An absent owner means nothing is installed, and an empty one means installed by someone
  // unknown. The callbacks hold this fixture's address, so it has to stay where it was built.
  explicit ViewFixture(std::optional<std::string> installedOwner = std::nullopt,
                       std::filesystem::path bundle = "/tmp/Downloads/quillmarch-agent",
                       std::filesystem::path root = "/", bool controlGrant = true)
      : owner(std::move(installedOwner)),
        view(commands,
             AgentView::Options{[this] {
                                  // Reads the member at call time, not the constructor's argument,
                                  // so a test can change the owner between two drawings. The
                                  // counter shows whether the view asked again.
                                  ++ownerReads;
                                  return this->owner;
                                },
                                std::move(bundle), std::move(root),
                                [this] { commands.calls.push_back("quit"); }, controlGrant}) {}

  std::optional<std::string> owner;
  int ownerReads = 0;
  // Declared before the view because members are built in this order: the view gets a reference to
  // the commands, and its callbacks use the owner and the counter too. Destruction runs the other
  // way, so the view goes first.
  FakeCommands commands;
  AgentView view;
};

// These are whole rows as describe() gives them, style included, so one comparison checks the
// wording and the look.
const char* const kCodeTitle = "title|Share your screen with someone helping you";
const char* const kCodeHelp =
    "text|Type the code they gave you (9 digits), or paste the link they sent you.";
// This row has tags because the line is formatted text; the number is the checkCode that the cases
// pass to snap().
const char* const kCheckLine =
    "secondary|Security check: <b>123 456</b>. The person's Quillmarch shows the same number; if "
    "it doesn't, choose Decline.";
// Built from both fields of step::Ask: the name before the bracket, the account text inside it.
const char* const kAskWhat =
    "text|Ana (ana@example.com, signed in with Google) wants to see your screen and use your "
    "mouse and keyboard.";
const char* const kAskOnly =
    "text|Only allow this if you know this person and asked them for help. You can stop at any "
    "time.";
const char* const kInstallWhat =
    "text|Ana (ana@example.com) wants to install the Quillmarch Agent on this computer, so they can "
    "see and control it whenever they want — also when nobody is here, and at the login window "
    "— without asking again.";
const char* const kInstallBar =
    "text|A red bar shows on this screen whenever they are connected. Only allow this for "
    "someone you trust completely, like your own IT support. You can remove it any time: open "
    "Quillmarch Agent → Remove Unattended Access.";

TEST(AgentView, DrawsEveryStepsTextsStylesAndButtons) {
  struct Case {
    AgentSnapshot snapshot;
    std::vector<std::string> rows;
  };
  // The fixture has no installation, so no case has footer rows. With canControl false, Ask and
  // Install gain a hint and a button row of their own. The three Install cases differ in the
  // earlier owner: absent gives no line, empty gives the line without a name, "Bo" names him.
  const std::vector<Case> cases = {
      {snap(step::EnterCode{}, "123"),
       {kCodeTitle, kCodeHelp, "field|123", "buttons|Connect*,Quit"}},
      {snap(step::EnterCode{"That isn't a code: it has 9 digits, like 482 913 507. A link works "
                            "too."}),
       {kCodeTitle, "red|That isn't a code: it has 9 digits, like 482 913 507. A link works too.",
        kCodeHelp, "field|", "buttons|Connect*,Quit"}},
      {snap(step::Permissions{"code=123456789"}),
       {"title|Allow this computer to share its screen", "text|Your desktop asks for your OK once:",
        "text|1. When your desktop asks whether <b>Quillmarch Agent</b> may share the screen, "
        "allow it.",
        "text|2. Choose <b>Reopen</b> below. (Your desktop only lets the agent see the screen "
        "after it starts again; it remembers your code.)",
        "secondary|To let them also use your mouse and keyboard, allow <b>remote control</b> too.",
        "buttons|Reopen*,Open Screen Recording Settings,Mouse and keyboard…"}},
      {snap(step::Connecting{"Connected. Waiting for the person who invited you…"}),
       {"title|Connecting…", "text|Connected. Waiting for the person who invited you…", "progress",
        "buttons|Cancel"}},
      {snap(step::Ask{"Ana", "ana@example.com, signed in with Google"}, "", false, "123 456"),
       {"title|Allow Ana to see and control this computer?", kAskWhat, kAskOnly, kCheckLine,
        "secondary|Right now they could only watch: to let them use your mouse and keyboard, "
        "allow remote control when your desktop asks.",
        "buttons|Allow mouse and keyboard…", "buttons|Decline,Allow"}},
      {snap(step::Ask{"Ana", "ana@example.com, signed in with Google"}, "", true, ""),
       {"title|Allow Ana to see and control this computer?", kAskWhat, kAskOnly,
        "buttons|Decline,Allow"}},
      {snap(step::Install{"Ana", "ana@example.com", std::nullopt}, "", true, "123 456"),
       {"title|Let Ana reach this computer at any time?", kInstallWhat, kInstallBar, kCheckLine,
        "buttons|Decline,Allow & Install"}},
      {snap(step::Install{"Ana", "ana@example.com", ""}, "", false, "123 456"),
       {"title|Let Ana reach this computer at any time?", kInstallWhat, kInstallBar, kCheckLine,
        "secondary|This computer is already set up; installing again replaces that.",
        "secondary|So they can use the mouse and keyboard, also allow remote control when your "
        "desktop asks.",
        "buttons|Allow mouse and keyboard…", "buttons|Decline,Allow & Install"}},
      {snap(step::Install{"Ana", "ana@example.com", "Bo"}, "", true, "123 456"),
       {"title|Let Ana reach this computer at any time?", kInstallWhat, kInstallBar, kCheckLine,
        "secondary|This computer is already set up for Bo; installing again replaces that.",
        "buttons|Decline,Allow & Install"}},
      {snap(step::Installed{"The installed agent was updated. You can reconnect from Quillmarch."}),
       {"title|Unattended access is on",
        "text|The installed agent was updated. You can reconnect from Quillmarch.",
        "buttons|Close*"}},
      {snap(step::Sharing{"Ana"}),
       {"title|Your screen is shared", "text|Ana can see this computer.", "buttons|Stop sharing"}},
      {snap(step::Ended{"You stopped sharing.\n\nNothing on this computer is shared any more."}),
       {"title|Sharing ended",
        "text|You stopped sharing.\n\nNothing on this computer is shared any more.",
        "buttons|Close*,Share again…"}},
      // Where nothing was shared, the title doesn't say that sharing ended.
      {snap(step::Ended{"You declined. Ana can't see this computer.",
                        step::Ended::Outcome::nothingShared}),
       {"title|Your screen wasn't shared", "text|You declined. Ana can't see this computer.",
        "buttons|Close*,Share again…"}},
      {snap(step::Ended{"The administrator password prompt was cancelled, so nothing was "
                        "installed.",
                        step::Ended::Outcome::nothingInstalled}),
       {"title|Unattended access wasn't installed",
        "text|The administrator password prompt was cancelled, so nothing was installed.",
        "buttons|Close*,Share again…"}},
      // Names from the relay are shown as typed, never read as markup.
      {snap(step::Sharing{"<b>Eve</b> & **Co**"}),
       {"title|Your screen is shared", "text|<b>Eve</b> & **Co** can see this computer.",
        "buttons|Stop sharing"}},
  };
  // One view goes through all the cases, so a row left over from the step before would show up as
  // a difference.
  ViewFixture f;
  for (const Case& c : cases) {
    f.view.render(c.snapshot);
    // The first expected row, the title, names the case that failed.
    EXPECT_EQ(describe(f.view), c.rows) << c.rows.front();
  }
  // Drawing alone sends nothing: putting "123" into the field must not come back as setCode.
  EXPECT_TRUE(f.commands.calls.empty());
}

// On X11 input needs no grant: the steps that would ask the person for one are never shown,
// also while they could only watch.
TEST(AgentView, WithoutAGrantToAskForNoControlStepIsShown) {
  // The last argument says there is no grant to ask for. Both cases below still have canControl
  // false, the state in which the test above expects "Allow mouse and keyboard…".
  ViewFixture f(std::nullopt, "/tmp/Downloads/Quillmarch Agent.app", "/", false);
  const std::vector<std::pair<AgentSnapshot, std::vector<std::string>>> cases = {
      {snap(step::Ask{"Ana", "ana@example.com, signed in with Google"}, "", false, "123 456"),
       {"title|Allow Ana to see and control this computer?", kAskWhat, kAskOnly, kCheckLine,
        "buttons|Decline,Allow"}},
      {snap(step::Install{"Ana", "ana@example.com", std::nullopt}, "", false, "123 456"),
       {"title|Let Ana reach this computer at any time?", kInstallWhat, kInstallBar, kCheckLine,
        "buttons|Decline,Allow & Install"}},
  };
  for (const auto& [snapshot, rows] : cases) {
    f.view.render(snapshot);
    EXPECT_EQ(describe(f.view), rows) << rows.front();
  }
  // Only the last row is compared: "Mouse and keyboard…" is gone from it, while the other two
  // buttons stay.
  f.view.render(snap(step::Permissions{"j"}));
  EXPECT_EQ(describe(f.view).back(), "buttons|Reopen*,Open Screen Recording Settings");
}

TEST(AgentView, EveryButtonCallsItsAction) {
  struct Case {
    AgentSnapshot snapshot;
    const char* button;
    const char* call;
  };
  // Both snapshots leave canControl false, otherwise "Allow mouse and keyboard…" wouldn't be there
  // to click.
  const AgentSnapshot ask = snap(step::Ask{"Ana", "a"});
  const AgentSnapshot install = snap(step::Install{"Ana", "a", std::nullopt});
  const std::vector<Case> cases = {
      {snap(step::EnterCode{}), "Connect", "connectTyped"},
      {snap(step::EnterCode{}), "Quit", "quit"},
      {snap(step::EnterCode{}), "Update Installed Agent…", "updateInstalled"},
      {snap(step::EnterCode{}), "Remove Unattended Access…", "removeInstalled"},
      {snap(step::Permissions{"j"}), "Reopen", "reopen"},
      {snap(step::Permissions{"j"}), "Open Screen Recording Settings",
       "openScreenRecordingSettings"},
      {snap(step::Permissions{"j"}), "Mouse and keyboard…", "askForControl"},
      {snap(step::Connecting{"x"}), "Cancel", "backToCode"},
      {ask, "Allow mouse and keyboard…", "askForControl"},
      {ask, "Decline", "answer(false)"},
      {ask, "Allow", "answer(true)"},
      {install, "Allow mouse and keyboard…", "askForControl"},
      {install, "Decline", "answer(false)"},
      {install, "Allow & Install", "answer(true)"},
      {snap(step::Installed{"x"}), "Close", "quit"},
      {snap(step::Sharing{"Ana"}), "Stop sharing", "stopSharing"},
      {snap(step::Ended{"x"}), "Close", "quit"},
      {snap(step::Ended{"x"}), "Share again…", "backToCode"},
  };
  for (const Case& c : cases) {
    // The owner "Pat" brings up the footer, whose two buttons are among the cases. A new fixture
    // for each case starts with an empty list, so the comparison below means exactly one call.
    ViewFixture f("Pat");
    f.view.render(c.snapshot);
    QPushButton* b = button(f.view, QString::fromUtf8(c.button));
    ASSERT_TRUE(b) << c.button;
    // click() does nothing on a disabled button, so this also shows that Connect can be pressed
    // with an empty field.
    b->click();
    EXPECT_EQ(f.commands.calls, Calls{c.call}) << c.button;
  }
}

TEST(AgentView, ReturnRunsOnlyTheDefaultButtonAndEscapeDeclines) {
  struct Case {
    AgentSnapshot snapshot;
    Qt::Key key;
    const char* focus;  // a button to give the focus to, else the field or the view
    Calls calls;
  };
  const AgentSnapshot ask = snap(step::Ask{"Ana", "a"}, "", true, "123 456");
  const AgentSnapshot install = snap(step::Install{"Ana", "a", std::nullopt});
  // An empty list means the key must do nothing. Return runs the default even when another button
  // has the focus: Enter on "Quit" connects. Ask and Install have no default, so Return does
  // nothing even on "Allow" itself, and Escape on the code step doesn't quit.
  const std::vector<Case> cases = {
      {snap(step::EnterCode{}), Qt::Key_Return, nullptr, {"connectTyped"}},
      {snap(step::EnterCode{}), Qt::Key_Enter, "Quit", {"connectTyped"}},
      {snap(step::EnterCode{}), Qt::Key_Escape, nullptr, {}},
      {snap(step::Permissions{"j"}), Qt::Key_Return, nullptr, {"reopen"}},
      {ask, Qt::Key_Return, nullptr, {}},
      {ask, Qt::Key_Return, "Allow", {}},
      {ask, Qt::Key_Escape, nullptr, {"answer(false)"}},
      {install, Qt::Key_Return, "Allow & Install", {}},
      {install, Qt::Key_Escape, "Allow & Install", {"answer(false)"}},
      {snap(step::Installed{"x"}), Qt::Key_Return, nullptr, {"quit"}},
      {snap(step::Ended{"x"}), Qt::Key_Return, "Share again…", {"quit"}},
      {snap(step::Connecting{"x"}), Qt::Key_Return, nullptr, {}},
  };
  for (const Case& c : cases) {
    ViewFixture f;
    f.view.render(c.snapshot);
    // Without a named button the key goes to the code field if the step has one, as that is where
    // a person would be typing, and otherwise to the view itself.
    QWidget* target = &f.view;
    if (c.focus) {
      target = button(f.view, QString::fromUtf8(c.focus));
    } else if (auto* field = f.view.findChild<QLineEdit*>()) {
      target = field;
    }
    // Null is only possible when the case names a button that this step doesn't show.
    ASSERT_TRUE(target) << c.focus;
    target->setFocus();
    // The key event is sent straight to the target, so the view needn't be on the screen. A key
    // the target ignores travels up to its parents, which is how the view can act on one pressed
    // on a button.
    QTest::keyClick(target, c.key);
    EXPECT_EQ(f.commands.calls, c.calls) << describe(f.view).front() << " key " << c.key;
  }
}

// Giving consent takes a click (or Space on a button the person moved the focus to): no Alt
// chord presses a button, also when a desktop theme adds its own mnemonic markers to the texts,
// Return allows nothing, and Escape declines.
TEST(AgentApp, NoKeyChordGivesConsentAndEscapeDeclines) {
  FakeCommands commands;
  AgentApp app(commands, AgentView::Options{[] { return std::nullopt; }, "/b", "/", {}}, [] {});
  app.show();
  app.window()->activateWindow();
  // Alt shortcuts work only in the active window. Without this check the chords could go nowhere
  // and the test would pass without having tried anything.
  ASSERT_TRUE(QTest::qWaitForWindowActive(app.window()));
  struct Case {
    AgentSnapshot snapshot;
    std::vector<QString> buttons;
  };
  const std::vector<Case> cases = {
      {snap(step::Ask{"Ana", "a"}, "", true, "123 456"), {"Decline", "Allow"}},
      {snap(step::Install{"Ana", "a", std::nullopt}, "", true, "123 456"),
       {"Decline", "Allow & Install"}},
  };
  const auto pressChords = [&] {
    // Looked up again on every run, because drawing a new step can move or remove the focus.
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : app.view();
    for (int key = Qt::Key_A; key <= Qt::Key_Z; ++key) {
      QTest::keyClick(target, static_cast<Qt::Key>(key), Qt::AltModifier);
    }
    // The keys outside A to Z matter too: a single "&" before a space, as in an undoubled "Allow &
    // Install", would make Alt+Space press the button.
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Ampersand}) {
      QTest::keyClick(target, key, Qt::AltModifier);
    }
    QTest::keyClick(target, Qt::Key_Return);
    QTest::keyClick(target, Qt::Key_Enter);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shownText(c.buttons.back()).toStdString());
    // The snapshot may be drawn only once events run, so the test waits until the consent button
    // can be found.
    commands.onChange_(c.snapshot);
    processUntil([&] { return button(*app.view(), c.buttons.back()) != nullptr; });
    std::vector<QPushButton*> shown;
    for (const QString& title : c.buttons) {
      QPushButton* b = button(*app.view(), title);
      ASSERT_TRUE(b) << title.toStdString();
      // Qt derives a button's shortcut from a "&" in its text, so an empty one shows that the
      // title carries no marker.
      EXPECT_TRUE(b->shortcut().isEmpty()) << b->shortcut().toString().toStdString();
      shown.push_back(b);
    }
    // Drops the "start" from show() and, in the second case, the "answer(false)" that the first
    // one ended with.
    commands.calls.clear();
    pressChords();
    EXPECT_EQ(commands.calls, Calls{});
    // A theme's automatic mnemonics, as some desktops add them to every button.
    for (QPushButton* b : shown) b->setText("&" + b->text());
    // Now the texts are "&Decline" and "&Allow", which in Qt normally means Alt+D and Alt+A. The
    // second round must still record nothing.
    pressChords();
    EXPECT_EQ(commands.calls, Calls{});
    // This is also the counter-check for the silence above: the same target does receive keys, and
    // Escape gives exactly one answer.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : app.view(),
                    Qt::Key_Escape);
    EXPECT_EQ(commands.calls, Calls{"answer(false)"});
  }
}

// The default button (Return) and the focused one (Space) look different: the default is
// filled with the accent colour, and the focus leaves a button's fill alone.
TEST(AgentApp, TheDefaultButtonDoesNotLookFocused) {
  FakeCommands commands;
  AgentApp app(commands, AgentView::Options{[] { return std::nullopt; }, "/b", "/", {}}, [] {});
  app.show();
  app.window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(app.window()));
  commands.onChange_(snap(step::EnterCode{}));
  processUntil([&] { return button(*app.view(), "Quit") != nullptr; });
  QPushButton* connect = button(*app.view(), "Connect");
  QPushButton* quit = button(*app.view(), "Quit");
  ASSERT_TRUE(connect && quit);
  // Puts the two states on two different buttons: Connect stays the default while Quit has the
  // focus.
  quit->setFocus();
  processUntil([&] { return quit->hasFocus(); });
  ASSERT_TRUE(quit->hasFocus());
  ASSERT_TRUE(connect->isDefault());
  // The fill beside the title, halfway down.
  const auto fill = [](QPushButton* b) {
    // grab() paints the button into a picture by itself, so nothing lying over the window can
    // change the pixel.
    const QImage image = b->grab().toImage();
    return image.pixelColor(6, image.height() / 2);
  };
  const auto distance = [](const QColor& a, const QColor& b) {
    // The sum of the differences in red, green and blue, from 0 to 765: pure red against black
    // gives 255.
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
  };
  const QColor accent = QApplication::palette().color(QPalette::Active, QPalette::Highlight);
  const QColor plain = QApplication::palette().color(QPalette::Active, QPalette::Button);
  const QColor defaultFill = fill(connect), focusedFill = fill(quit);
  // Asks which palette colour is nearer instead of demanding an exact match, so a style may shade
  // the fill a little.
  EXPECT_LT(distance(defaultFill, accent), distance(defaultFill, plain))
      << defaultFill.name().toStdString();
  EXPECT_LT(distance(focusedFill, plain), distance(focusedFill, accent))
      << focusedFill.name().toStdString();
  // The two checks above would also pass with an accent that hardly differs from the button
  // colour. This one asks for a difference that can be seen.
  EXPECT_GT(distance(defaultFill, focusedFill), 120);
}

TEST(AgentView, CodeFieldSendsEditsAndKeepsTheCodeAcrossShareAgain) {
  ViewFixture f;
  f.view.render(snap(step::EnterCode{}));
  auto* field = f.view.findChild<QLineEdit*>();
  ASSERT_TRUE(field);
  EXPECT_EQ(field->placeholderText(), QStringLiteral("482 913 507"));
  EXPECT_EQ(field->font().pointSizeF(), 20);
  QTest::keyClicks(field, "48");
  // Every keystroke sends the whole text so far, not just the new character.
  EXPECT_EQ(f.commands.calls, (Calls{"setCode(4)", "setCode(48)"}));

  // The model's echo of the typing does not rebuild the field under the person's cursor.
  f.view.render(snap(step::EnterCode{}, "4"));
  // The same pointer means the same widget, so the cursor and the focus are kept.
  EXPECT_EQ(f.view.findChild<QLineEdit*>(), field);
  // The echo is older than the field: it says "4" after "48" was typed, and must not take the 8
  // away again.
  EXPECT_EQ(field->text(), QStringLiteral("48"));

  // Ended, then "Share again…": the code step comes back with the code still in the field.
  f.view.render(snap(step::Ended{"You declined. Ana can't see this computer."}, "482913507"));
  button(f.view, QStringLiteral(u"Share again…"))->click();
  // The fake only records backToCode, so the test plays the model's answer itself.
  f.view.render(snap(step::EnterCode{}, "482913507"));
  // Row 2 is the field, after the title and the help text.
  EXPECT_EQ(describe(f.view)[2], "field|482913507");
  EXPECT_EQ(f.commands.calls.back(), "backToCode");
}

TEST(AgentView, SharingLineGainsControlWithoutLeavingTheStep) {
  ViewFixture f;
  f.view.render(snap(step::Sharing{"Ana"}, "", false));
  EXPECT_EQ(describe(f.view)[1], "text|Ana can see this computer.");
  // The step and the name are unchanged and only canControl differs, so a view that redraws on a
  // new step alone would fail here.
  f.view.render(snap(step::Sharing{"Ana"}, "", true));
  EXPECT_EQ(describe(f.view)[1], "text|Ana can see and control this computer.");
}

// A root folder with the installed bundle, a downloaded copy, and a link to the installed one.
class InstalledRoot {
 public:
  InstalledRoot() {
    // The object's address is part of the name, so two of these alive in one process don't share a
    // folder.
    root_ = std::filesystem::temp_directory_path() /
            ("agent-view-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(installed());
    std::filesystem::create_directories(downloaded());
    // Comes after the folders, because the link lies in root_, which has to exist first.
    std::filesystem::create_directory_symlink(installed(), root_ / "agent-link");
  }
  // remove_all deletes the link itself and doesn't follow it.
  ~InstalledRoot() { std::filesystem::remove_all(root_); }

  const std::filesystem::path& root() const { return root_; }
  // The same place below root_ that the view looks at below the root it is given: with this bundle
  // it offers no update.
  std::filesystem::path installed() const { return root_ / "opt/quillmarch-agent"; }
  std::filesystem::path downloaded() const { return root_ / "Downloads/quillmarch-agent"; }
  std::filesystem::path link() const { return root_ / "agent-link"; }

 private:
  std::filesystem::path root_;
};

TEST(AgentView, FooterShowsTheInstallationAndUpdateOnlyForAnotherCopy) {
  InstalledRoot disk;
  const std::string remove = "Remove Unattended Access…";
  struct Case {
    std::optional<std::string> owner;
    std::filesystem::path bundle;
    std::vector<std::string> footer;
  };
  // Update is offered only when the running bundle is another copy than the installed one. The
  // link and the path through "Contents/.." both lead to the installed copy and must count as it,
  // although no "Contents" folder exists here. The owner's "<" and ">" come out as entities, since
  // the line is HTML.
  const std::vector<Case> cases = {
      {std::nullopt, disk.downloaded(), {}},
      {"",
       disk.downloaded(),
       {"divider", "secondary|Unattended access is on for this computer.",
        "buttons|Update Installed Agent…," + remove}},
      {"Pat <pat@example.com>",
       disk.downloaded(),
       {"divider",
        "secondary|Unattended access is on for this computer (set up by Pat &lt;pat@example.com&gt;).",
        "buttons|Update Installed Agent…," + remove}},
      {"Pat",
       disk.installed(),
       {"divider", "secondary|Unattended access is on for this computer (set up by Pat).",
        "buttons|" + remove}},
      {"Pat",
       disk.link(),
       {"divider", "secondary|Unattended access is on for this computer (set up by Pat).",
        "buttons|" + remove}},
      {"Pat",
       disk.installed() / "Contents/..",
       {"divider", "secondary|Unattended access is on for this computer (set up by Pat).",
        "buttons|" + remove}},
  };
  for (const Case& c : cases) {
    ViewFixture f(c.owner, c.bundle, disk.root());
    f.view.render(snap(step::EnterCode{}));
    std::vector<std::string> rows = describe(f.view);
    std::vector<std::string> expected = {kCodeTitle, kCodeHelp, "field|", "buttons|Connect*,Quit"};
    // The footer comes after the step's own four rows; for the first case nothing is added.
    expected.insert(expected.end(), c.footer.begin(), c.footer.end());
    EXPECT_EQ(rows, expected) << c.bundle;
  }
}

TEST(AgentView, FooterIsReadAgainWhenTheContentIsDrawn) {
  ViewFixture f("Pat");
  f.view.render(snap(step::EnterCode{}));
  // Four rows of the code step and three of the footer: divider, line and buttons.
  EXPECT_EQ(describe(f.view).size(), 7u);
  const int reads = f.ownerReads;
  f.owner.reset();  // removed meanwhile
  // Goes through another step so that the code step has to be drawn anew, not just updated.
  f.view.render(snap(step::Connecting{"x"}));
  f.view.render(snap(step::EnterCode{}));
  // Only asks for more reads than before; how many one drawing takes is left open.
  EXPECT_GT(f.ownerReads, reads);
  EXPECT_EQ(describe(f.view).size(), 4u);
  f.owner = "Bo";
  // Brings the footer back without a new snapshot. Rows 0 to 3 are the step and 4 is the divider,
  // so the line is row 5.
  f.view.refreshFooter();
  EXPECT_EQ(describe(f.view)[5],
            "secondary|Unattended access is on for this computer (set up by Bo).");
}

TEST(FormattedText, BoldsOnlyPairedMarkersAndEscapesTheRest) {
  // A marker counts only as a pair with something between: a lone "**" and "****" stay as typed.
  // Text inside a pair is escaped as well, so "**<i>**" turns bold but not italic, and a line
  // break becomes <br>.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Security check: **123 456**. Done", "Security check: <b>123 456</b>. Done"},
      {"1. In A → B & **C**, turn on", "1. In A → B &amp; <b>C</b>, turn on"},
      {"a < b **<i>** \"c\"", "a &lt; b <b>&lt;i&gt;</b> &quot;c&quot;"},
      {"**a** and **b**", "<b>a</b> and <b>b</b>"},
      {"an unpaired ** marker", "an unpaired ** marker"},
      {"empty ****", "empty ****"},
      {"line\nnext", "line<br>next"},
      {"", ""},
  };
  for (const auto& [text, html] : cases) EXPECT_EQ(ui::formattedHtml(text), html) << text;
}

TEST(CheckCodeText, ShowsTheBoldNumberOrNothing) {
  // line() gives the text with its markers; the widget turns them into tags, as checked below.
  EXPECT_EQ(CheckCodeText::line("123 456"),
            "Security check: **123 456**. The person's Quillmarch shows the same number; if it "
            "doesn't, choose Decline.");
  // Declared before its child on purpose: the child is destroyed first and leaves the parent's
  // list. The other way round the parent would delete an object that lives on the stack.
  QWidget parent;
  CheckCodeText text("", &parent);
  // The parent is never shown, so visibility is asked relative to it.
  EXPECT_FALSE(text.isVisibleTo(&parent));
  text.setCode("123 456");
  EXPECT_TRUE(text.isVisibleTo(&parent));
  EXPECT_EQ(text.textFormat(), Qt::RichText);
  EXPECT_TRUE(text.text().contains(QStringLiteral("<b>123 456</b>")));
  text.setCode("");
  EXPECT_FALSE(text.isVisibleTo(&parent));
}

TEST(AgentApp, StartsOnceDrawsSnapshotsFromOtherThreadsAndQuitsOnClose) {
  // The commands and the counter stand outside the block because they must outlive the app, which
  // uses both.
  FakeCommands commands;
  int quits = 0;
  {
    AgentApp app(commands, AgentView::Options{[] { return std::nullopt; }, "/b", "/", {}},
                 [&quits] { ++quits; });
    EXPECT_EQ(app.window()->windowTitle(), QStringLiteral("Quillmarch Agent"));
    // Building the app already observes the model but doesn't start it; the first show() does.
    EXPECT_TRUE(commands.calls.empty());
    app.show();
    EXPECT_EQ(commands.calls, Calls{"start"});
    app.window()->hide();
    app.show();
    // Showing the window a second time must not start the model again.
    EXPECT_EQ(commands.calls, Calls{"start"});

    // A snapshot from the model's thread is drawn on the UI thread.
    std::thread([&] { commands.onChange_(snap(step::Ended{"Bye."})); }).join();
    // join() only says that the snapshot was handed over. Drawing it needs this thread's events,
    // so the test runs them until the title has changed.
    processUntil([&] { return describe(*app.view()).front() == "title|Sharing ended"; });
    EXPECT_EQ(describe(*app.view())[1], "text|Bye.");

    // The window is the content's size at 460 wide; it follows the content's height.
    processUntil([&] { return app.window()->height() == app.window()->minimumHeight(); });
    EXPECT_EQ(app.window()->width(), 460);
    // Equal limits mean that a person can't resize the window.
    EXPECT_EQ(app.window()->minimumSize(), app.window()->maximumSize());
    const int endedHeight = app.window()->height();
    // A long step, with the control hint and the earlier owner's line, so the window has to grow
    // in height while its width stays.
    commands.onChange_(snap(step::Install{"Ana", "a", "Bo"}, "", false, "123 456"));
    processUntil([&] { return app.window()->height() != endedHeight; });
    EXPECT_GT(app.window()->height(), endedHeight);
    EXPECT_EQ(app.window()->width(), 460);

    // "Close" closes the window, and closing the window quits.
    commands.onChange_(snap(step::Ended{"Bye."}));
    processUntil([&] { return button(*app.view(), "Close") != nullptr; });
    button(*app.view(), "Close")->click();
    // Exactly one: neither the hide() above nor the click and the close it causes may add another.
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(app.window()->isVisible());
  }
  // The model may still send after the window has gone: nothing is drawn, nothing breaks.
  commands.onChange_(snap(step::Sharing{"Ana"}));
  // Runs whatever that last snapshot may have queued, so that a call into the destroyed window
  // would happen here, inside the test.
  QApplication::processEvents();
}

}  // namespace
