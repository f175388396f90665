/*
 * Obtains the device token and the access password from a file, the environment, standard input or
 * the terminal, and throws ShareError rather than return an empty one. The token loses its
 * surrounding whitespace, while the password keeps its spaces. Each password line moves into a
 * SecretString once it has been read.
 */
#include "Credentials.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "base/Errors.hpp"
#include "unattended/Unattended.hpp"

namespace {

// Cuts the end first, then the start: " ab\n" becomes " ab", then "ab". Text of whitespace alone
// is emptied by the first cut, and the second then removes nothing.
std::string trimmed(std::string text) {
  const auto end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
  const auto start = text.find_first_not_of(" \t\r\n");
  text.erase(0, start == std::string::npos ? text.size() : start);
  return text;
}

// One line typed on the terminal with echo off, restored whatever happens.
SecretString askQuietly(const char* prompt) {
  // Prompts go to standard error, which keeps them out of redirected output.
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios old{};
  const bool terminal = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (terminal) {
    termios quiet = old;
    // Only echo is turned off, so line editing still works. TCSAFLUSH also discards terminal input
    // not yet read, so keys pressed too early don't become part of the password.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  // Restored before the result is tested, so the throw for ended input does not leave the terminal
  // without echo.
  if (terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  // The Enter key was not echoed either, so the cursor is moved on here.
  std::fputs("\n", stderr);
  if (!got) throw ShareError("No password was given.");
  return SecretString(std::move(line));
}

// The rules a new access password must meet.
void checkNewPassword(const SecretString& password) {
  if (password.empty()) throw ShareError("The password is empty.");
  if (password.view().size() < static_cast<std::size_t>(Unattended::minPasswordLength)) {
    throw ShareError("The password needs at least " +
                     std::to_string(Unattended::minPasswordLength) + " characters.");
  }
}

}  // namespace

namespace Credentials {

std::string deviceToken(const std::string& tokenFile) {
  if (!tokenFile.empty()) {
    std::ifstream in(tokenFile);
    std::string token;
    // Only the first line counts: a blank one is refused even if a token follows below it.
    if (!in || !std::getline(in, token) || trimmed(token).empty()) {
      throw ShareError("The device token couldn't be read from " + tokenFile + ".");
    }
    return trimmed(token);
  }
  const char* token = std::getenv("QUILLMARCH_TOKEN");
  if (!token || trimmed(token).empty()) {
    throw ShareError("There is no device token: set QUILLMARCH_TOKEN or give --token-file FILE.");
  }
  return trimmed(token);
}

SecretString password(bool fromStdin, bool confirm) {
  SecretString first;
  if (fromStdin) {
    std::string line;
    if (!std::getline(std::cin, line)) throw ShareError("No password came on standard input.");
    // getline removes the line feed but leaves the carriage return of a CRLF ending. Just that one
    // is dropped, as other whitespace may belong to the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    first = SecretString(std::move(line));
  } else {
    if (!::isatty(STDIN_FILENO)) {
      throw ShareError(
          "The password is asked on a terminal; without one, give it with --password-stdin.");
    }
    first = askQuietly("Access password: ");
    // A password that cannot do is refused before it is asked again.
    if (confirm) checkNewPassword(first);
    if (confirm) {
      const SecretString second = askQuietly("The same password again: ");
      if (second.view() != first.view()) throw ShareError("The two passwords don't match.");
    }
  }
  // This covers standard input; a typed password has already passed. Without confirm the length is
  // not checked, and the password only has to be non-empty.
  if (confirm) checkNewPassword(first);
  if (first.empty()) throw ShareError("The password is empty.");
  return first;
}

}  // namespace Credentials
