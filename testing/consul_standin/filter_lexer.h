// The tokens of Consul's filter language (filter.h): parentheses, == and !=, words, and strings
// in double quotes (Go escapes) or backquotes (raw).
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "platform/libs/text/hex.h"

namespace rc::standin::filter_lexer {

// kEnd closes a successful token list and kBad marks a lexing failure, which All turns into an
// empty list, so a caller of All sees no kBad token.
enum class Tok { kEnd, kLParen, kRParen, kEq, kNe, kWord, kString, kBad };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // word, or the unquoted string
};

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // Collects tokens until kEnd. Success yields at least that one token, even for empty input, so
  // an empty vector can only mean failure, with the reason in error. On success error is left as
  // it was.
  std::vector<Token> All(std::string& error) {
    std::vector<Token> out;
    for (;;) {
      Token t = Next(error);
      if (t.kind == Tok::kBad) return {};
      out.push_back(t);
      if (t.kind == Tok::kEnd) return out;
    }
  }

 private:
  Token Next(std::string& error) {
    while (pos_ < in_.size() && std::isspace(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    if (pos_ >= in_.size()) return {Tok::kEnd, ""};
    char c = in_[pos_];
    if (c == '(') return ++pos_, Token{Tok::kLParen, "("};
    if (c == ')') return ++pos_, Token{Tok::kRParen, ")"};
    // substr clamps at the end of the input, so a single trailing '=' is compared as one character
    // and ends up as an unexpected character below.
    if (in_.substr(pos_, 2) == "==") return pos_ += 2, Token{Tok::kEq, "=="};
    if (in_.substr(pos_, 2) == "!=") return pos_ += 2, Token{Tok::kNe, "!="};
    if (c == '"') return Quoted(error);
    if (c == '`') {
      size_t end = in_.find('`', pos_ + 1);
      if (end == std::string_view::npos) {
        error = "unterminated raw string";
        return {Tok::kBad, ""};
      }
      Token t{Tok::kString, std::string(in_.substr(pos_ + 1, end - pos_ - 1))};
      pos_ = end + 1;
      return t;
    }
    // Numbers, selectors and keywords all come out as kWord: in ServicePort == 8080 both sides are
    // words, and telling them apart is left to the reader of the tokens.
    size_t start = pos_;
    while (pos_ < in_.size()) {
      char w = in_[pos_];
      if (std::isalnum(static_cast<unsigned char>(w)) || w == '_' || w == '.' || w == '-' ||
          w == ':' || w == '/') {
        ++pos_;
      } else {
        break;
      }
    }
    // Without this check an unknown character would give an empty word and leave pos_ in place, so
    // All would never finish.
    if (pos_ == start) {
      error = std::string("unexpected character '") + c + "'";
      return {Tok::kBad, ""};
    }
    return {Tok::kWord, std::string(in_.substr(start, pos_ - start))};
  }

  // Go's interpreted string literal: \" \\ \n \t \r \xHH.
  Token Quoted(std::string& error) {
    std::string out;
    ++pos_;
    while (pos_ < in_.size()) {
      char c = in_[pos_++];
      if (c == '"') return {Tok::kString, out};
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the last character has nothing to escape and counts as an unterminated
      // string.
      if (pos_ >= in_.size()) break;
      char e = in_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'x': {
          // The length test comes first so that both digit reads stay within the input.
          if (pos_ + 2 > in_.size() || text::HexDigitValue(in_[pos_]) < 0 ||
              text::HexDigitValue(in_[pos_ + 1]) < 0) {
            error = "invalid \\x escape";
            return {Tok::kBad, ""};
          }
          // For \x22 this gives 2 * 16 + 2 = 34, the double quote, which is added as text and does
          // not close the string.
          out.push_back(static_cast<char>(text::HexDigitValue(in_[pos_]) * 16 +
                                          text::HexDigitValue(in_[pos_ + 1])));
          pos_ += 2;
          break;
        }
        default: error = std::string("invalid escape \\") + e; return {Tok::kBad, ""};
      }
    }
    error = "unterminated string";
    return {Tok::kBad, ""};
  }

  // Only a view: the characters must outlive the Lexer. The returned tokens own their text.
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace rc::standin::filter_lexer
