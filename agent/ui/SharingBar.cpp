#include "ui/SharingBar.hpp"

#include <QApplication>
#include <QBitmap>
#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>

namespace {

// The bar's content: the sentence and the Stop button on a rounded dark-red ground. Dragging
// the ground moves the window, as the window manager can't (the bar bypasses it).
class BarView : public QWidget {
 public:
  BarView(const QString& who, std::function<void()> stop) : stop_(std::move(stop)) {
    auto* row = new QHBoxLayout(this);
    row->setSpacing(14);
    row->setContentsMargins(14, 7, 14, 7);
    row->setAlignment(Qt::AlignVCenter);

    auto* text = new QLabel(QStringLiteral(u"●  Your screen is shared with ") + who, this);
    text->setObjectName("text");
    text->setTextFormat(Qt::PlainText);
    QFont font = QApplication::font();
    font.setPointSizeF(13);
    font.setWeight(QFont::DemiBold);
    text->setFont(font);
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    text->setPalette(palette);
    row->addWidget(text);

    auto* button = new QPushButton(QStringLiteral("Stop"), this);
    button->setObjectName("stop");
    // A small control, and one that never takes the focus when clicked.
    QFont small = button->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    button->setFont(small);
    button->setAttribute(Qt::WA_MacSmallSize);
    button->setFocusPolicy(Qt::NoFocus);
    QObject::connect(button, &QPushButton::clicked, [this] {
      if (stop_) stop_();
    });
    row->addWidget(button);
  }

  static QColor ground() { return QColor::fromRgbF(0.7f, 0.15f, 0.12f, 1.0f); }
  static constexpr qreal kCornerRadius = 8;

 protected:
  // The ground fills the whole window, and a shape mask rounds its corners off. Rounding by
  // painting on a transparent window would need a compositing manager: without one the corners
  // would show black.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), ground());
  }

  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    QBitmap shape(size());
    shape.fill(Qt::color0);
    QPainter painter(&shape);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::color1);
    painter.drawRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.end();
    setMask(shape);
  }

  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) {
      dragOffset_ = event->globalPosition().toPoint() - window()->pos();
      dragging_ = true;
    }
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (dragging_) window()->move(event->globalPosition().toPoint() - dragOffset_);
  }
  void mouseReleaseEvent(QMouseEvent*) override { dragging_ = false; }

 private:
  std::function<void()> stop_;
  QPoint dragOffset_;
  bool dragging_ = false;
};

}  // namespace

SharingBar::SharingBar(const QString& who, std::function<void()> stop)
    : panel_(std::make_unique<BarView>(who, std::move(stop))) {
  // A tool window above the others that doesn't take the focus. Bypassing the window manager
  // keeps it on every workspace and above full-screen windows, and out of the task list.
  panel_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                         Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint);
  panel_->setAttribute(Qt::WA_ShowWithoutActivating);
  panel_->setWindowTitle(QStringLiteral("Quillmarch Agent"));
  panel_->resize(420, 36);
  panel_->resize(panel_->sizeHint());  // the content decides the size
}

SharingBar::~SharingBar() = default;

void SharingBar::show() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect visible = screen->availableGeometry();
    const QSize size = panel_->size();
    panel_->move(visible.x() + (visible.width() - size.width()) / 2, visible.y() + 6);
  }
  panel_->show();
  panel_->raise();
}
