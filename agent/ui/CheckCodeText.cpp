/*
 * Keeps the label's sentence and its visibility in step with the check code; construction and
 * later changes both go through setCode.
 */
#include "ui/CheckCodeText.hpp"

#include "ui/FormattedText.hpp"
#include "ui/TextStyle.hpp"

CheckCodeText::CheckCodeText(const std::string& code, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::RichText);
  setWordWrap(true);
  ui::makeSecondary(*this);
  setCode(code);
}

void CheckCodeText::setCode(const std::string& code) {
  code_ = code;
  // formattedHtml makes the marked code bold and escapes HTML characters in it.
  setText(code.empty() ? QString() : QString::fromStdString(ui::formattedHtml(line(code))));
  setVisible(!code.empty());
}

std::string CheckCodeText::line(const std::string& code) {
  return "Security check: **" + code +
         "**. The person's Quillmarch shows the same number; if it doesn't, choose Decline.";
}
