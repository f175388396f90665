#include "ui/AgentView.hpp"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/UserTexts.hpp"
#include "ui/CheckCodeText.hpp"
#include "ui/FormattedText.hpp"
#include "ui/PlainButton.hpp"
#include "ui/TextStyle.hpp"

namespace {

constexpr int kWidth = 460;
constexpr int kPadding = 24;
constexpr int kSpacing = 12;

enum class Style { plain, secondary, red };
enum class Role { none, defaultAction, cancelAction };

struct Button {
  const char* title;
  std::function<void()> action;
  Role role = Role::none;
};

// Adds one step's rows, top to bottom, to a column.
class Column {
 public:
  Column(QWidget* owner, std::function<void()>& defaultAction, std::function<void()>& cancelAction)
      : owner_(owner),
        layout_(new QVBoxLayout(owner)),
        defaultAction_(defaultAction),
        cancelAction_(cancelAction) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(kSpacing);
    layout_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }

  QVBoxLayout* layout() const { return layout_; }

  void title(const std::string& text) {
    auto* label = add(QString::fromStdString(text), Qt::PlainText, Style::plain);
    ui::makeTitle(*label);
    fitHeight(*label);
  }

  // Values from the relay (names, accounts) go in as plain text: a name like "<b>" must show
  // as typed, never as markup.
  QLabel* text(const std::string& text, Style style = Style::plain) {
    return add(QString::fromStdString(text), Qt::PlainText, style);
  }

  QLabel* formatted(const std::string& text, Style style = Style::plain) {
    return add(QString::fromStdString(ui::formattedHtml(text)), Qt::RichText, style);
  }

  void widget(QWidget* widget) { layout_->addWidget(widget); }

  void divider() {
    auto* line = new QFrame(owner_);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout_->addWidget(line);
  }

  void buttons(const std::vector<Button>& buttons) {
    auto* row = new QHBoxLayout;
    row->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (const Button& entry : buttons) {
      auto* button = new PlainButton(QString::fromUtf8(entry.title), owner_);
      // Outside dialogs Qt gives Return to no button by itself; the view does it for the
      // default one, and no button but the default takes Return when it has the focus.
      button->setAutoDefault(false);
      button->setDefaultButton(entry.role == Role::defaultAction);
      QObject::connect(button, &QPushButton::clicked, owner_, entry.action);
      if (entry.role == Role::defaultAction) defaultAction_ = entry.action;
      if (entry.role == Role::cancelAction) cancelAction_ = entry.action;
      row->addWidget(button);
    }
    layout_->addLayout(row);
  }

 private:
  QLabel* add(const QString& text, Qt::TextFormat format, Style style) {
    auto* label = new QLabel(owner_);
    label->setTextFormat(format);
    label->setText(text);
    label->setWordWrap(true);
    if (style == Style::secondary) ui::makeSecondary(*label);
    if (style == Style::red) ui::makeRed(*label);
    fitHeight(*label);
    layout_->addWidget(label);
    return label;
  }

  // A wrapped label takes the whole content width and the height its lines need there: the
  // window's size follows its content's size hints, which for a wrapped label would otherwise
  // pick a narrow width and cut the last line off.
  static void fitHeight(QLabel& label) {
    constexpr int width = kWidth - 2 * kPadding;
    label.setFixedWidth(width);
    label.setMinimumHeight(label.heightForWidth(width));
  }

  QWidget* owner_;
  QVBoxLayout* layout_;
  std::function<void()>& defaultAction_;
  std::function<void()>& cancelAction_;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

AgentView::AgentView(AgentCommands& commands, Options options, QWidget* parent)
    : QWidget(parent), commands_(commands), options_(std::move(options)) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  column_->setSpacing(kSpacing);
  column_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setFixedWidth(kWidth);
  // Return and Escape reach the view itself when no field has the focus.
  setFocusPolicy(Qt::StrongFocus);
  render(AgentSnapshot{});
}

bool AgentView::runsFromOtherCopy(const std::filesystem::path& bundlePath,
                                  const std::filesystem::path& root) {
  std::error_code error;
  const auto resolve = [&error](const std::filesystem::path& path) {
    auto resolved = std::filesystem::weakly_canonical(path, error);
    if (error) resolved = path.lexically_normal();
    // "a/b/.." normalises to "a/": the same folder as "a".
    return resolved.has_filename() ? resolved : resolved.parent_path();
  };
  const std::filesystem::path installed =
      resolve(root) / std::filesystem::path(installedBundle).relative_path();
  return resolve(bundlePath) != resolve(installed);
}

void AgentView::render(const AgentSnapshot& snapshot) {
  const bool sameContent = shown_ && shown_->step == snapshot.step &&
                           shown_->canControl == snapshot.canControl &&
                           shown_->checkCode == snapshot.checkCode;
  shown_ = snapshot;
  if (!sameContent) rebuild();
}

void AgentView::rebuild() {
  // The old content may hold the button whose press led here: it goes away once the press
  // has been handled, and leaves the view at once so nothing finds it any more.
  if (content_) {
    column_->removeWidget(content_);
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  defaultAction_ = nullptr;
  cancelAction_ = nullptr;
  codeField_ = nullptr;
  footer_ = nullptr;
  footerFor_.reset();
  auto* content = new QWidget(this);
  content_ = content;
  Column column(content, defaultAction_, cancelAction_);
  AgentCommands& model = commands_;
  const AgentSnapshot& s = *shown_;
  const auto quit = [this] {
    if (options_.quit) options_.quit();
  };
  // Only a desktop with a grant to ask for gets the offer: on X11 input needs none, and a step
  // the person can't take is never shown.
  const auto controlOffer = [&](std::string_view text) {
    if (s.canControl || !options_.controlGrant) return;
    column.text(std::string(text), Style::secondary);
    column.buttons({{"Allow mouse and keyboard…", [&model] { model.askForControl(); }}});
  };

  std::visit(
      Overloaded{
          [&](const step::EnterCode& step) {
            column.title("Share your screen with someone helping you");
            if (step.problem) column.text(*step.problem, Style::red);
            column.text("Type the code they gave you (9 digits), or paste the link they sent you.");
            auto* field = new QLineEdit(QString::fromStdString(s.code), content);
            field->setPlaceholderText(QStringLiteral("482 913 507"));
            QFont font = field->font();
            font.setPointSizeF(20);
            field->setFont(font);
            // Only the person's edits go to the model, never the text set from a snapshot.
            QObject::connect(field, &QLineEdit::textEdited, content,
                             [&model](const QString& text) { model.setCode(text.toStdString()); });
            // Return in the field is its submit: the field passes the key on to the view,
            // which runs the default button, Connect.
            column.widget(field);
            codeField_ = field;
            column.buttons({{"Connect", [&model] { model.connectTyped(); }, Role::defaultAction},
                            {"Quit", quit}});
            auto* footer = new QWidget(content);
            column.widget(footer);
            footer_ = footer;
          },
          [&](const step::Permissions&) {
            column.title(std::string(texts::permissionsTitle));
            column.text(std::string(texts::permissionsIntro));
            column.formatted(std::string(texts::permissionsGrant));
            column.formatted(std::string(texts::permissionsReopen));
            if (options_.controlGrant) {
              column.formatted(std::string(texts::permissionsControl), Style::secondary);
            }
            std::vector<Button> buttons = {
                {"Reopen", [&model] { model.reopen(); }, Role::defaultAction},
                {"Open Screen Recording Settings",
                 [&model] { model.openScreenRecordingSettings(); }}};
            if (options_.controlGrant) {
              buttons.push_back({texts::controlButton.data(), [&model] { model.askForControl(); }});
            }
            column.buttons(buttons);
          },
          [&](const step::Connecting& step) {
            column.title("Connecting…");
            column.text(step.text);
            auto* progress = new QProgressBar(content);
            progress->setRange(0, 0);  // no end: indeterminate
            progress->setTextVisible(false);
            progress->setFixedSize(120, 10);
            column.widget(progress);
            column.buttons({{"Cancel", [&model] { model.backToCode(); }}});
          },
          [&](const step::Ask& step) {
            column.title(texts::askTitle(step.who));
            column.text(step.who + " (" + step.account +
                        ") wants to see your screen and use your mouse and keyboard.");
            column.text(
                "Only allow this if you know this person and asked them for help. You can stop "
                "at any time.");
            column.widget(new CheckCodeText(s.checkCode, content));
            controlOffer(texts::askControlOffer);
            column.buttons({{"Decline", [&model] { model.answer(false); }, Role::cancelAction},
                            {"Allow", [&model] { model.answer(true); }}});
          },
          [&](const step::Install& step) {
            column.title(texts::installTitle(step.who));
            column.text(texts::installWhat(step.who, step.account));
            column.text(
                "A red bar shows on this screen whenever they are connected. Only allow this for "
                "someone you trust completely, like your own IT support. You can remove it any "
                "time: open Quillmarch Agent → Remove Unattended Access.");
            column.widget(new CheckCodeText(s.checkCode, content));
            if (step.already) {
              column.text(texts::alreadySetUp(*step.already), Style::secondary);
            }
            controlOffer(texts::installControlOffer);
            column.buttons({{"Decline", [&model] { model.answer(false); }, Role::cancelAction},
                            {"Allow & Install", [&model] { model.answer(true); }}});
          },
          [&](const step::Installed& step) {
            column.title("Unattended access is on");
            column.text(step.text);
            column.buttons({{"Close", quit, Role::defaultAction}});
          },
          [&](const step::Sharing& step) {
            column.title("Your screen is shared");
            column.text(texts::sharingLine(step.who, s.canControl));
            column.buttons({{"Stop sharing", [&model] { model.stopSharing(); }}});
          },
          [&](const step::Ended& step) {
            // "Sharing ended" only where something was shared.
            switch (step.outcome) {
              case step::Ended::Outcome::shared:
                column.title(std::string(texts::sharingEndedTitle));
                break;
              case step::Ended::Outcome::nothingShared:
                column.title(std::string(texts::notSharedTitle));
                break;
              case step::Ended::Outcome::nothingInstalled:
                column.title(std::string(texts::notInstalledTitle));
                break;
            }
            column.text(step.text);
            column.buttons({{"Close", quit, Role::defaultAction},
                            {"Share again…", [&model] { model.backToCode(); }}});
          },
      },
      s.step);

  column_->addWidget(content);
  if (footer_) buildFooter();
  if (codeField_) {
    codeField_->setFocus();
  } else {
    setFocus();
  }
  content->show();
  // The window follows the content's height at the fixed width.
  updateGeometry();
}

void AgentView::buildFooter() {
  std::optional<std::string> owner = options_.installedFor ? options_.installedFor() : std::nullopt;
  if (footerFor_ && *footerFor_ == owner) return;
  footerFor_ = owner;
  // A fresh widget each time: the old one's buttons may be mid-press.
  auto* footer = new QWidget(footer_->parentWidget());
  if (auto* layout = footer_->parentWidget()->layout()) layout->replaceWidget(footer_, footer);
  footer_->hide();
  footer_->setParent(nullptr);
  footer_->deleteLater();
  footer_ = footer;
  if (!owner) {
    footer->hide();  // no empty rows or spacing without an installation
    return;
  }
  std::function<void()> noDefault, noCancel;
  Column column(footer, noDefault, noCancel);
  AgentCommands& model = commands_;
  column.divider();
  column.formatted(texts::installedFooter(*owner), Style::secondary);
  if (runsFromOtherCopy(options_.bundlePath, options_.root)) {
    column.buttons({{"Update Installed Agent…", [&model] { model.updateInstalled(); }},
                    {"Remove Unattended Access…", [&model] { model.removeInstalled(); }}});
  } else {
    column.buttons({{"Remove Unattended Access…", [&model] { model.removeInstalled(); }}});
  }
  footer->show();
  updateGeometry();
}

void AgentView::refreshFooter() {
  if (footer_) buildFooter();
}

void AgentView::keyPressEvent(QKeyEvent* event) {
  const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (isReturn && defaultAction_) {
    const auto action = defaultAction_;
    action();
    return;
  }
  if (event->key() == Qt::Key_Escape && cancelAction_) {
    const auto action = cancelAction_;
    action();
    return;
  }
  QWidget::keyPressEvent(event);
}

void AgentView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) refreshFooter();
  QWidget::changeEvent(event);
}
