#include "testing/consul_standin/filter.h"

#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/libs/scope/cleanup.h"
#include "testing/consul_standin/filter_lexer.h"

namespace rc::standin {
namespace {

using nlohmann::json;

using filter_lexer::Lexer;
using filter_lexer::Tok;
using filter_lexer::Token;

using Path = std::vector<std::string>;

class Node : public Filter {};

class And : public Node {
 public:
  And(std::unique_ptr<Filter> a, std::unique_ptr<Filter> b) : a_(std::move(a)), b_(std::move(b)) {}
  bool Matches(const json& e) const override { return a_->Matches(e) && b_->Matches(e); }

 private:
  std::unique_ptr<Filter> a_, b_;
};

class Or : public Node {
 public:
  Or(std::unique_ptr<Filter> a, std::unique_ptr<Filter> b) : a_(std::move(a)), b_(std::move(b)) {}
  bool Matches(const json& e) const override { return a_->Matches(e) || b_->Matches(e); }

 private:
  std::unique_ptr<Filter> a_, b_;
};

class Not : public Node {
 public:
  explicit Not(std::unique_ptr<Filter> a) : a_(std::move(a)) {}
  bool Matches(const json& e) const override { return !a_->Matches(e); }

 private:
  std::unique_ptr<Filter> a_;
};

// Collects the values a selector reaches, fanning out over lists on the way.
void Resolve(const json& v, const Path& path, size_t i, std::vector<const json*>& out) {
  if (i == path.size()) {
    out.push_back(&v);
    return;
  }
  if (v.is_array()) {
    for (const auto& el : v) Resolve(el, path, i, out);
    return;
  }
  if (!v.is_object()) return;
  auto it = v.find(path[i]);
  if (it == v.end()) return;
  Resolve(*it, path, i + 1, out);
}

enum class Op { kEq, kIsEmpty, kIn };

class Match : public Node {
 public:
  Match(Path path, Op op, std::string value, bool negate)
      : path_(std::move(path)), op_(op), value_(std::move(value)), negate_(negate) {}

  bool Matches(const json& e) const override {
    std::vector<const json*> leaves;
    Resolve(e, path_, 0, leaves);
    bool any = false;
    for (const json* leaf : leaves) {
      if (One(*leaf)) {
        any = true;
        break;
      }
    }
    if (leaves.empty() && op_ == Op::kIsEmpty) any = true;  // an absent value is empty
    return negate_ ? !any : any;
  }

 private:
  bool One(const json& v) const {
    switch (op_) {
      case Op::kEq: return Equal(v);
      case Op::kIsEmpty:
        if (v.is_null()) return true;
        if (v.is_string()) return v.get_ref<const std::string&>().empty();
        if (v.is_array() || v.is_object()) return v.empty();
        return false;
      case Op::kIn:
        if (v.is_string()) return v.get_ref<const std::string&>().find(value_) != std::string::npos;
        if (v.is_object()) return v.contains(value_);
        if (v.is_array()) {
          for (const auto& el : v) {
            if (Equal(el)) return true;
          }
        }
        return false;
    }
    return false;
  }

  bool Equal(const json& v) const {
    if (v.is_null()) return value_.empty();
    if (v.is_string()) return v.get_ref<const std::string&>() == value_;
    if (v.is_boolean()) {
      if (value_ == "true") return v.get<bool>();
      if (value_ == "false") return !v.get<bool>();
      return false;
    }
    if (v.is_number_integer() || v.is_number_unsigned()) {
      try {
        size_t used = 0;
        long long n = std::stoll(value_, &used);
        return used == value_.size() && v == json(n);
      } catch (const std::exception&) {
        return false;
      }
    }
    return false;
  }

  Path path_;
  Op op_;
  std::string value_;
  bool negate_;
};

class Parser {
 public:
  Parser(std::vector<Token> toks, const json& schema) : t_(std::move(toks)), schema_(schema) {}

  std::unique_ptr<Filter> Run(std::string& error) {
    auto f = ParseOr();
    if (f && Peek().kind != Tok::kEnd) Fail("unexpected \"" + Peek().text + "\"");
    if (!error_.empty()) {
      error = error_;
      return nullptr;
    }
    return f;
  }

 private:
  const Token& Peek(size_t ahead = 0) const {
    size_t i = std::min(pos_ + ahead, t_.size() - 1);
    return t_[i];
  }
  bool IsWord(const Token& t, std::string_view w) const {
    return t.kind == Tok::kWord && t.text == w;
  }
  std::unique_ptr<Filter> Fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return nullptr;
  }

  std::unique_ptr<Filter> ParseOr() {
    auto left = ParseAnd();
    while (left && IsWord(Peek(), "or")) {
      ++pos_;
      auto right = ParseAnd();
      if (!right) return nullptr;
      left = std::make_unique<Or>(std::move(left), std::move(right));
    }
    return left;
  }

  std::unique_ptr<Filter> ParseAnd() {
    auto left = ParseNot();
    while (left && IsWord(Peek(), "and")) {
      ++pos_;
      auto right = ParseNot();
      if (!right) return nullptr;
      left = std::make_unique<And>(std::move(left), std::move(right));
    }
    return left;
  }

  std::unique_ptr<Filter> ParseNot() {
    if (++depth_ > kMaxDepth) return Fail("expression nested too deeply");
    scope::Cleanup leave([this] { --depth_; });
    if (IsWord(Peek(), "not")) {
      ++pos_;
      auto inner = ParseNot();
      if (!inner) return nullptr;
      return std::make_unique<Not>(std::move(inner));
    }
    if (Peek().kind == Tok::kLParen) {
      ++pos_;
      auto inner = ParseOr();
      if (!inner) return nullptr;
      if (Peek().kind != Tok::kRParen) return Fail("missing \")\"");
      ++pos_;
      return inner;
    }
    return ParseMatch();
  }

  bool IsValue(const Token& t) const { return t.kind == Tok::kString || t.kind == Tok::kWord; }

  std::unique_ptr<Filter> ParseMatch() {
    // <Value> [not] in <Selector>
    if (IsValue(Peek()) &&
        (IsWord(Peek(1), "in") || (IsWord(Peek(1), "not") && IsWord(Peek(2), "in")))) {
      std::string value = Peek().text;
      bool negate = IsWord(Peek(1), "not");
      pos_ += negate ? 3 : 2;
      auto path = ParseSelector();
      if (!path) return nullptr;
      return std::make_unique<Match>(std::move(*path), Op::kIn, value, negate);
    }
    auto path = ParseSelector();
    if (!path) return nullptr;
    const Token& op = Peek();
    if (op.kind == Tok::kEq || op.kind == Tok::kNe) {
      ++pos_;
      if (!IsValue(Peek())) return Fail("missing value after " + op.text);
      std::string value = Peek().text;
      ++pos_;
      return std::make_unique<Match>(std::move(*path), Op::kEq, value, op.kind == Tok::kNe);
    }
    if (IsWord(op, "is")) {
      ++pos_;
      bool negate = false;
      if (IsWord(Peek(), "not")) {
        negate = true;
        ++pos_;
      }
      if (!IsWord(Peek(), "empty")) return Fail("expected \"empty\"");
      ++pos_;
      return std::make_unique<Match>(std::move(*path), Op::kIsEmpty, "", negate);
    }
    bool negate = false;
    if (IsWord(Peek(), "not")) {
      negate = true;
      ++pos_;
    }
    if (IsWord(Peek(), "contains")) {
      ++pos_;
      if (!IsValue(Peek())) return Fail("missing value after contains");
      std::string value = Peek().text;
      ++pos_;
      return std::make_unique<Match>(std::move(*path), Op::kIn, value, negate);
    }
    return Fail("expected a match operator after selector");
  }

  std::optional<Path> ParseSelector() {
    const Token& t = Peek();
    if (t.kind != Tok::kWord) {
      Fail("expected a selector");
      return std::nullopt;
    }
    Path path;
    size_t start = 0;
    const std::string& s = t.text;
    while (start <= s.size()) {
      size_t dot = s.find('.', start);
      if (dot == std::string::npos) dot = s.size();
      path.push_back(s.substr(start, dot - start));
      start = dot + 1;
    }
    if (!Valid(path)) {
      Fail("Selector \"" + s + "\" is not valid");
      return std::nullopt;
    }
    ++pos_;
    return path;
  }

  bool Valid(const Path& path) const {
    const json* node = &schema_;
    for (const std::string& part : path) {
      if (part.empty()) return false;
      while (node->is_array()) {
        if (node->empty()) return false;
        node = &(*node)[0];
      }
      if (!node->is_object()) return false;
      if (node->size() == 1 && node->contains("*")) {
        node = &(*node)["*"];
        continue;
      }
      auto it = node->find(part);
      if (it == node->end()) return false;
      node = &*it;
    }
    return true;
  }

  static constexpr int kMaxDepth = 64;
  std::vector<Token> t_;
  size_t pos_ = 0;
  int depth_ = 0;
  const json& schema_;
  std::string error_;
};

}  // namespace

std::unique_ptr<Filter> Filter::Parse(const std::string& expression, const json& schema,
                                      std::string& error) {
  std::string lex_error;
  std::vector<Token> toks = Lexer(expression).All(lex_error);
  if (toks.empty()) {
    error = "Failed to create boolean expression evaluator: " + lex_error;
    return nullptr;
  }
  std::string parse_error;
  auto f = Parser(std::move(toks), schema).Run(parse_error);
  if (!f) {
    error = "Failed to create boolean expression evaluator: " + parse_error;
    return nullptr;
  }
  return f;
}

}  // namespace rc::standin
