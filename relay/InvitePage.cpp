/*
 * Builds whole HTML documents as strings, either for an invite that can still be used or for a
 * link that leads nowhere. live() and gone() put together a body and hand it to page(), which adds
 * the head and the inline style. Each text is escaped once, at the point where it enters the
 * markup, because page() takes the body as finished HTML.
 */
#include "InvitePage.hpp"

#include "relay/ShareRelay.hpp"

namespace invitePage {

namespace {

// The person's texts, in one place so that a translation can follow.
constexpr std::string_view kTitle = "Quillmarch Agent";
// Starts with a space because live() appends it directly to the inviter's name.
constexpr std::string_view kWantsToHelp = " wants to help you";
constexpr std::string_view kSomeone = "Your helper";
constexpr std::string_view kCodeLabel = "Your code";
constexpr std::string_view kOpen = "Open Quillmarch Agent";
constexpr std::string_view kDownload = "Download Quillmarch Agent";
constexpr std::string_view kStepInstall =
    "If Quillmarch Agent isn't on this computer yet, download and install it.";
constexpr std::string_view kStepOpen =
    "Press Open Quillmarch Agent, or start it from your applications menu and type the code.";
constexpr std::string_view kStepAllow =
    "Check that both of you see the same security-check number, then press Allow.";
constexpr std::string_view kUnknown =
    "This invite link isn't valid. Ask the person helping you for a new one.";
constexpr std::string_view kExpired =
    "This invite has expired. Ask the person helping you for a new one.";
constexpr std::string_view kUsed =
    "This invite has already been used. Ask the person helping you for a new one.";
constexpr std::string_view kTooMany = "Too many tries. Wait a minute and try again.";

// The class names label, code, open and download are the ones live() writes, so rename them in
// both places. page() inserts this text unescaped inside the style element.
constexpr std::string_view kStyle =
    "body{margin:0;font-family:system-ui,sans-serif;background:#f4f5f7;color:#1d1f23}"
    "main{max-width:30rem;margin:0 auto;padding:1.5rem 1.25rem}"
    "h1{font-size:1.5rem;line-height:1.3;margin:0 0 1.25rem}"
    ".label{margin:0;color:#555;font-size:.95rem}"
    ".code{font-size:2.6rem;font-weight:700;letter-spacing:.08em;margin:.25rem 0 1.5rem;"
    "font-variant-numeric:tabular-nums;white-space:nowrap}"
    ".open{display:block;text-align:center;background:#1f5fd1;color:#fff;text-decoration:none;"
    "font-size:1.15rem;padding:.9rem 1rem;border-radius:.6rem}"
    ".download{display:block;text-align:center;margin:.9rem 0 0;color:#1f5fd1}"
    "ol{padding-left:1.25rem;line-height:1.5;margin-top:1.75rem}li{margin-bottom:.5rem}";

// `body` goes in as it is, so callers must have escaped every value in it; escaping here would
// turn their tags into visible text.
std::string page(std::string_view body) {
  std::string html =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>";
  html += kTitle;
  html += "</title><style>";
  html += kStyle;
  html += "</style></head><body><main>";
  html += body;
  html += "</main></body></html>\n";
  return html;
}

// Yields a heading rather than a p element, so the single sentence of a gone() page gets the h1
// style.
std::string paragraph(std::string_view text) { return "<h1>" + escape(text) + "</h1>"; }

}  // namespace

// Not idempotent: text that already holds "&lt;" comes out as "&amp;lt;", so a value must pass
// through only once. Both kinds of quote are replaced, which lets the result stand inside a quoted
// attribute as well as between tags.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Bytes of multi-byte UTF-8 characters all land here, since none of them equals an ASCII
        // character, so such names stay intact.
        out += c;
    }
  }
  return out;
}

std::string live(const Live& invite) {
  // An account without a display name gives "Your helper wants to help you".
  const std::string who = invite.inviter.empty() ? std::string(kSomeone) : invite.inviter;
  std::string body = "<h1>" + escape(who + std::string(kWantsToHelp)) + "</h1>";
  body += "<p class=\"label\">" + escape(kCodeLabel) + "</p>";
  body += "<p class=\"code\">" + escape(ShareRelay::formatCode(invite.code)) + "</p>";
  // The button carries the link's id, not the code; the code is for typing in by hand.
  body += "<a class=\"open\" href=\"quillmarch:?join=" + escape(invite.linkId) + "\">" +
          escape(kOpen) + "</a>";
  // With the page at /s/abc, the link resolves to /downloads/ plus the file name. Without a
  // package the link is left out, while the install step below stays.
  if (invite.download) {
    // Relative to the invite link, so that it holds under any path the site is served from.
    body += "<a class=\"download\" href=\"../downloads/" + escape(*invite.download) +
            "\" download>" + escape(kDownload) + "</a>";
  }
  body += "<ol><li>" + escape(kStepInstall) + "</li><li>" + escape(kStepOpen) + "</li><li>" +
          escape(kStepAllow) + "</li></ol>";
  return page(body);
}

std::string gone(Gone why) {
  switch (why) {
    case Gone::expired:
      return page(paragraph(kExpired));
    case Gone::used:
      return page(paragraph(kUsed));
    case Gone::tooManyTries:
      return page(paragraph(kTooMany));
    // Leaves the switch for the return below, which also catches a value outside the enumerators.
    case Gone::unknown:
      break;
  }
  return page(paragraph(kUnknown));
}

}  // namespace invitePage
