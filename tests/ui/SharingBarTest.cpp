// The sharing bar and the clipboard, under Qt's offscreen platform or, with --x11, in a real
// window on a private Xvfb.
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QRegion>
#include <QScreen>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AnnouncedProcess.hpp"
#include "Process.hpp"
#include "QtWait.hpp"
#include "XServer.hpp"
#include "platform/linux/X11WindowManager.hpp"
#include "ui/Clipboard.hpp"
#include "ui/SharingBar.hpp"

// Xlib comes last: its macros clash with Qt's and GoogleTest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// The panel's label must carry the object name "text": findChild returns null for an unknown name,
// and the result is used here without a check.
QString textOf(const SharingBar& bar) { return bar.panel()->findChild<QLabel*>("text")->text(); }

TEST(SharingBar, SaysWhoSeesTheScreenAndGrowsWithTheName) {
  SharingBar shortBar("Alice", [] {});
  EXPECT_EQ(textOf(shortBar), QStringLiteral(u"●  Your screen is shared with Alice"));
  const QString longName = "Maximilian Alexander Featherstonehaugh-Cholmondeley of Support";
  SharingBar longBar(longName, [] {});
  EXPECT_EQ(textOf(longBar), QStringLiteral(u"●  Your screen is shared with ") + longName);
  // Neither bar has been shown at this point, so the panel must already have its final size after
  // construction. A width capped at 420 pixels would fail with this name.
  EXPECT_GT(longBar.panel()->width(), 420);
  EXPECT_GT(longBar.panel()->width(), shortBar.panel()->width());
  EXPECT_EQ(longBar.panel()->size(), longBar.panel()->sizeHint());
}

// Two names of very different length go through the same checks, so the position has to follow
// from the panel's own width. For example, a visible width of 1280 and a frame of 401 put the bar
// (1280 - 401) / 2 = 439 pixels from the left edge of the visible area. The 200 W's may exceed the
// screen; the difference is then negative and the bar starts left of that area.
TEST(SharingBar, ShowsCentredSixPointsBelowTheTopWithoutTakingFocus) {
  // The available geometry leaves out space reserved by desktop panels and may not start at 0, so
  // the expectations add its x and y.
  const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
  for (const QString& name : {QString("Alice"), QString(200, QChar(u'W'))}) {
    SharingBar bar(name, [] {});
    bar.show();
    QApplication::processEvents();
    const QRect frame = bar.panel()->geometry();
    EXPECT_EQ(frame.x(), visible.x() + (visible.width() - frame.width()) / 2) << frame.width();
    EXPECT_EQ(frame.y(), visible.y() + 6);
    EXPECT_TRUE(bar.panel()->isVisible());
    // Qt's offscreen platform activates every window it shows; a real X server shows whether
    // the bar leaves the focus alone.
    if (QGuiApplication::platformName() == "xcb") {
      EXPECT_NE(QApplication::activeWindow(), bar.panel());
    }
    // These flags and the attribute are requests to the window system, so they can be checked on
    // either platform, whereas real activation can't.
    const auto flags = bar.panel()->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(bar.panel()->testAttribute(Qt::WA_ShowWithoutActivating));
    bar.panel()->close();
  }
}

TEST(SharingBar, PaintsARoundedDarkRedGroundWithWhiteText) {
  SharingBar bar("Alice", [] {});
  // The panel is rendered without being shown. ARGB32 gives plain 8-bit channels, which can be
  // compared exactly with the expected colour.
  const QImage image = bar.panel()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const QColor ground = QColor::fromRgbF(0.7f, 0.15f, 0.12f).toRgb();
  // Four pixels in at half height must be plain ground, clear of both the rounded corners and the
  // text.
  const QColor inside = image.pixelColor(4, image.height() / 2);
  EXPECT_EQ(inside.red(), ground.red());
  EXPECT_EQ(inside.green(), ground.green());
  EXPECT_EQ(inside.blue(), ground.blue());
  EXPECT_EQ(inside.alpha(), 255);
  // The mask cuts the window's shape itself, so the corners don't depend on alpha blending. The
  // points are taken straight from the image, which matches the panel's coordinates only at a
  // device pixel ratio of 1.
  const QRegion shape = bar.panel()->mask();
  EXPECT_FALSE(shape.contains(QPoint(0, 0))) << "the corner is rounded off";
  EXPECT_FALSE(shape.contains(QPoint(image.width() - 1, image.height() - 1)));
  EXPECT_TRUE(shape.contains(QPoint(4, image.height() / 2)));

  const QRect label = bar.panel()->findChild<QLabel*>("text")->geometry();
  // Nearly white pixels count too, since antialiased glyph edges blend with the red, and the low
  // threshold keeps the test independent of the font.
  int white = 0;
  for (int y = label.top(); y <= label.bottom(); ++y) {
    for (int x = label.left(); x <= label.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 240 && c.green() > 240 && c.blue() > 240) ++white;
    }
  }
  EXPECT_GT(white, 20) << "no white text";
}

// The test's X server has no compositing manager, like many desktops: the bar's rounded corners
// show what lies beneath them, not black.
bool compositing() {
  // This uses a connection of its own, apart from Qt's. If it can't be opened, the answer is that
  // nothing composites.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  // By convention a compositing manager owns the selection _NET_WM_CM_Sn for screen n, so an owner
  // for S0 means that one runs on the first screen.
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != None;
  XCloseDisplay(d);
  return owned;
}

TEST(SharingBar, CornersShowWhatLiesBeneathWithoutACompositor) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs a real X server";
  if (compositing()) GTEST_SKIP() << "a compositing manager runs";
  QWidget beneath;
  // Bypassing the window manager keeps it from moving or decorating this window, which must lie
  // exactly under the bar.
  beneath.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
  QPalette white = beneath.palette();
  white.setColor(QPalette::Window, Qt::white);
  beneath.setPalette(white);
  beneath.setAutoFillBackground(true);
  // On the 1280x800 screen that main starts, taking 600 off the bottom leaves a white strip 1280
  // wide and 200 high along the top, where the bar appears.
  beneath.setGeometry(QGuiApplication::primaryScreen()->geometry().adjusted(0, 0, 0, -600));
  // The white window is shown before the bar, so that the bar is stacked above it.
  beneath.show();
  SharingBar bar("Alice", [] {});
  bar.show();
  const QColor ground = QColor::fromRgbF(0.7f, 0.15f, 0.12f).toRgb();
  // This lives outside the lambda so that the last capture is still there for the expectations
  // after the wait.
  QImage screen;
  const auto onScreen = [&] {
    const QRect frame = bar.panel()->geometry();
    screen = QGuiApplication::primaryScreen()
                 ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                 .toImage()
                 .convertToFormat(QImage::Format_RGB32);
    // The X server maps and paints both windows in its own time, so the capture is repeated until
    // the ground shows and one corner is no longer black. RGB32 pixels read back with full alpha,
    // as QColor's rgb() gives them, so the values compare directly.
    return !screen.isNull() && screen.pixel(4, screen.height() / 2) == ground.rgb() &&
           screen.pixel(screen.width() - 1, 0) != QColor(Qt::black).rgb();
  };
  // The outcome of the wait isn't checked here; if it runs out, the expectations below report
  // which pixel is wrong.
  processUntil(onScreen);
  ASSERT_FALSE(screen.isNull());
  EXPECT_EQ(screen.pixel(4, screen.height() / 2), ground.rgb());
  for (const QPoint corner :
       {QPoint(0, 0), QPoint(screen.width() - 1, 0), QPoint(0, screen.height() - 1),
        QPoint(screen.width() - 1, screen.height() - 1)}) {
    EXPECT_EQ(screen.pixel(corner), QColor(Qt::white).rgb()) << corner.x() << "," << corner.y();
  }
  bar.panel()->close();
}

TEST(SharingBar, StopRunsTheOwnersActionOnly) {
  int stops = 0;
  SharingBar bar("Alice", [&] { ++stops; });
  bar.show();
  auto* button = bar.panel()->findChild<QPushButton*>("stop");
  ASSERT_TRUE(button);
  EXPECT_EQ(button->text(), "Stop");
  // Without a focus policy the button can be clicked without taking the keyboard focus.
  EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
  // click() emits its signal directly, so the count can be checked without running the event loop.
  button->click();
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(bar.panel()->isVisible());  // closing is the owner's business
}

TEST(Clipboard, TextFromAnotherThreadLandsOnTheClipboard) {
  // The thread is joined before this one handles any events. setClipboardText therefore has to
  // return without waiting for the GUI thread; a blocking handover would deadlock here.
  std::thread([] { ui::setClipboardText("héllo from the viewer"); }).join();
  for (int i = 0; i < 100 && QGuiApplication::clipboard()->text() != u"héllo from the viewer";
       ++i) {
    // processEvents returns early when nothing is pending, so the sleep after it sets the pace:
    // 100 rounds of at least 10 ms.
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral(u"héllo from the viewer"));
}

// Under X11: another client asks for the CLIPBOARD selection as UTF-8 text and gets it.
TEST(Clipboard, AnotherX11ClientReadsTheText) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs a real X server";
  ui::setClipboardText("pasted élan");
  // A second connection is a separate client to the X server, although it belongs to the same
  // process.
  Display* peer = XOpenDisplay(nullptr);
  ASSERT_TRUE(peer);
  const Atom clipboard = XInternAtom(peer, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(peer, "UTF8_STRING", False);
  const Atom property = XInternAtom(peer, "QM_PASTE", False);
  // The window is never mapped; it only gives the selection's owner a place to put the property.
  const Window window = XCreateSimpleWindow(peer, DefaultRootWindow(peer), 0, 0, 1, 1, 0, 0, 0);
  for (int i = 0; i < 100 && QGuiApplication::clipboard()->text() != u"pasted élan"; ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  // Without an owner the conversion below could only be refused, so the test stops here.
  ASSERT_NE(XGetSelectionOwner(peer, clipboard), static_cast<Window>(None));
  // The owner is asked to write the text into the property on this window, after which the peer
  // receives a SelectionNotify.
  XConvertSelection(peer, clipboard, utf8, property, window, CurrentTime);
  // Xlib buffers requests; the flush lets the owner see this one in the first round of the loop.
  XFlush(peer);
  std::string text;
  for (int i = 0; i < 400 && text.empty(); ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);  // the owner answers from here
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // XNextEvent blocks on an empty queue, and this same thread has to answer as the owner, so it
    // is called only when an event is waiting.
    while (XPending(peer) > 0) {
      XEvent event;
      XNextEvent(peer, &event);
      // A notification whose property is None means that the owner refused the conversion.
      if (event.type != SelectionNotify || event.xselection.property == None) continue;
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      // The length counts 32-bit units, so 1024 reads up to 4096 bytes. True deletes the property
      // once it has been read to its end.
      XGetWindowProperty(peer, window, property, 0, 1024, True, AnyPropertyType, &type, &format,
                         &count, &after, &data);
      if (data) {
        text.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
      }
    }
  }
  XDestroyWindow(peer, window);
  XCloseDisplay(peer);
  EXPECT_EQ(text, "pasted élan");
}

}  // namespace

// The platform is chosen through the environment, so all of it must be set before QApplication is
// constructed. The helper processes are declared before the application and are destroyed after it
// in reverse order: window manager, bus, X server. The mode flag must be the first argument.
int main(int argc, char** argv) {
  std::unique_ptr<XServer> server;
  std::unique_ptr<AnnouncedProcess> bus;
  std::unique_ptr<Process> windowManager;
  const bool withWindowManager = argc > 1 && std::strcmp(argv[1], "--x11-wm") == 0;
  if (argc > 1 && (std::strcmp(argv[1], "--x11") == 0 || withWindowManager)) {
    server = std::make_unique<XServer>(XServer::Kind::xvfb, "1280x800");
    if (server->name().empty()) {
      std::fprintf(stderr, "Xvfb did not start\n");
      return 1;
    }
    // This replaces an inherited DISPLAY, so Qt and each XOpenDisplay(nullptr) in the tests reach
    // the private server.
    setenv("DISPLAY", server->name().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // A real window manager, which iconifies, maps and activates windows as a desktop's does:
    // GNOME's, on a session bus of the test's own.
    if (withWindowManager) {
      bus = std::make_unique<AnnouncedProcess>([](int fd) {
        return std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                        "--print-address=" + std::to_string(fd)};
      });
      if (bus->line().empty()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
      }
      // The window manager inherits this address, so it has to be set before mutter starts.
      setenv("DBUS_SESSION_BUS_ADDRESS", bus->line().c_str(), 1);
      windowManager = std::make_unique<Process>(
          std::vector<std::string>{"mutter", "--x11", "--replace", "--sm-disable"});
      // The wait lasts about 10 s at most, 500 rounds of 20 ms, and ends as soon as a window
      // manager is found.
      for (int i = 0; i < 500 && !x11::windowManagerRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!x11::windowManagerRunning()) {
        std::fprintf(stderr, "mutter did not start\n");
        return 1;
      }
    }
  } else {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  // Our own X11 connections (the XTest check) make Xlib thread-aware; that has to happen
  // before Qt opens its connection, or Xlib's locks and Qt's connection disagree and hang.
  XInitThreads();
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
