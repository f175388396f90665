/*
 * Bundles the screen, input and display-mode parts of one X display behind a single owner, handing
 * each part the same display name so that all three act on the same server.
 */
#include "platform/linux/X11Desktop.hpp"

#include "platform/linux/X11DisplayModes.hpp"
#include "platform/linux/X11Input.hpp"
#include "platform/linux/X11Screen.hpp"

namespace desktop {

namespace {

X11Input::Options inputOptions(const Options& options) {
  X11Input::Options input;
  input.display = options.display;
  input.doubleClickInterval = options.doubleClickInterval;
  input.clipboard = options.clipboard;
  return input;
}

class X11Desktop : public Desktop {
 public:
  // The input part's constructor throws when the server lacks XTEST, so a failed open surfaces as
  // an exception, not as a null pointer.
  explicit X11Desktop(const Options& options)
      : screen_(options.display), input_(inputOptions(options)), modes_(options.display) {}
  std::string name() const override { return "x11"; }
  platform::ScreenPlatform& screen() override { return screen_; }
  platform::InputPlatform& input() override { return input_; }
  platform::DisplayModes& modes() override { return modes_; }

 private:
  X11Screen screen_;
  X11Input input_;
  X11DisplayModes modes_;
};

}  // namespace

std::unique_ptr<Desktop> openX11(const Options& options) {
  return std::make_unique<X11Desktop>(options);
}

}  // namespace desktop
