#pragma once

#include <string>
#include <string_view>

namespace base {

// Quoting as Go's strconv package does it, for messages whose wording users
// and scripts already know:
//   goQuote     - %q of a text: double quotes, non-printable characters and
//                 invalid bytes escaped (\n, \x00, \u00ad, \U000e0001, ...).
//   goQuoteRune - %q of one character: single quotes.
//   goQuoteBack - %#q of a text: backquotes when the text can stand between
//                 them, else goQuote.
std::string goQuote(std::string_view text);
std::string goQuoteRune(char32_t rune);
std::string goQuoteBack(std::string_view text);

// Whether Go counts the character as printable (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool isGoPrintable(char32_t rune);

}  // namespace base
