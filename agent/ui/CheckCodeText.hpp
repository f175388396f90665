#pragma once

#include <QLabel>

#include <string>

// The security-check line of the consent screens: the check code of the secured link in bold,
// with what to do when the numbers differ. It shows nothing at all while the code is empty, so
// the screen gets no empty line. Part of the window; UI thread only.
class CheckCodeText : public QLabel {
 public:
  explicit CheckCodeText(const std::string& code = {}, QWidget* parent = nullptr);

  void setCode(const std::string& code);
  const std::string& code() const { return code_; }

  // The formatted sentence for a non-empty code.
  static std::string line(const std::string& code);

 private:
  std::string code_;
};
