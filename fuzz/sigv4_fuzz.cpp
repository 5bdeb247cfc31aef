// Fuzz target of the SigV4 canonical request. Input lines: the first byte picks the method and
// the rest of the first line is the path; then "?name=value" lines are query parameters and
// "Name:value" lines headers (names that are no HTTP token, and CR and NUL in values, are left
// out: HTTP cannot carry them).
//  - The canonical request reads back: method, the path from its encoding, the query pairs from
//    theirs (sorted, every pair kept), one line per header name (lower case, sorted, values of a
//    repeated name joined in the order given, blanks trimmed and runs of them reduced to one),
//    the signed-header list and the payload hash.
//  - The order of the query parameters, and of headers with different names, does not change it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/libs/s3/sigv4.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool TokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Reverses the canonical percent-encoding; every byte must be unreserved, an upper-case %XX, or
// (when slash_kept) "/".
std::string Unescape(std::string_view s, bool slash_kept) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      FUZZ_CHECK(i + 2 < s.size());
      const char hi = s[i + 1], lo = s[i + 2];
      FUZZ_CHECK(rc::fuzz::HexValue(hi) >= 0 && rc::fuzz::HexValue(lo) >= 0);
      FUZZ_CHECK(!(hi >= 'a' && hi <= 'f') && !(lo >= 'a' && lo <= 'f'));
      const char byte = static_cast<char>(rc::fuzz::HexValue(hi) * 16 + rc::fuzz::HexValue(lo));
      // Only what must be encoded is.
      FUZZ_CHECK(!Unreserved(byte) && (byte != '/' || !slash_kept));
      out.push_back(byte);
      i += 2;
    } else {
      FUZZ_CHECK(Unreserved(s[i]) || (slash_kept && s[i] == '/'));
      out.push_back(s[i]);
    }
  }
  return out;
}

// Trimmed, inner runs of blanks (space, tab) reduced to one space.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    const bool blank = c == ' ' || c == '\t';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

rc::s3::SigningRequest Read(std::string_view input) {
  static constexpr std::string_view kMethods[] = {"GET", "PUT", "HEAD", "POST", "DELETE"};
  rc::s3::SigningRequest r;
  const auto lines = rc::fuzz::Split(input, '\n');
  std::string_view first = lines[0];
  const unsigned char pick = first.empty() ? 0 : static_cast<unsigned char>(first[0]);
  r.method = std::string(kMethods[pick % 5]);
  r.payload_hash =
      std::string((pick & 0x80) != 0 ? rc::s3::kUnsignedPayload : rc::s3::kEmptyPayloadHash);
  if (!first.empty()) first.remove_prefix(1);
  r.path = std::string(first);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with('?')) {
      line.remove_prefix(1);
      const size_t eq = line.find('=');
      r.query.emplace_back(std::string(line.substr(0, eq)),
                           eq == std::string_view::npos ? "" : std::string(line.substr(eq + 1)));
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return TokenChar(c); })) continue;
    std::string value;
    for (char c : line.substr(colon + 1)) {
      if (c != '\r' && c != '\0') value.push_back(c);
    }
    r.headers.emplace_back(std::string(name), std::move(value));
  }
  return r;
}

void CheckReadsBack(const rc::s3::SigningRequest& r, const rc::s3::Signature& sig) {
  const auto lines = rc::fuzz::Split(sig.canonical_request, '\n');
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [name, value] : r.headers) {
    std::string lower;
    for (char c : name) lower.push_back(rc::fuzz::AsciiLower(c));
    headers[lower].push_back(CanonicalValue(value));
  }
  FUZZ_CHECK(lines.size() == 6 + headers.size());
  FUZZ_CHECK(lines[0] == r.method);
  FUZZ_CHECK(Unescape(lines[1], true) == (r.path.empty() ? "/" : r.path));

  Pairs query;
  if (!r.query.empty()) {
    std::vector<std::string_view> encoded;
    for (std::string_view pair : rc::fuzz::Split(lines[2], '&')) {
      const size_t eq = pair.find('=');
      FUZZ_CHECK(eq != std::string_view::npos);
      encoded.push_back(pair);
      query.emplace_back(Unescape(pair.substr(0, eq), false), Unescape(pair.substr(eq + 1), false));
    }
    // Sorted by encoded name, then encoded value.
    for (size_t i = 1; i < encoded.size(); ++i) {
      const size_t a = encoded[i - 1].find('='), b = encoded[i].find('=');
      FUZZ_CHECK(std::pair(encoded[i - 1].substr(0, a), encoded[i - 1].substr(a + 1)) <=
                 std::pair(encoded[i].substr(0, b), encoded[i].substr(b + 1)));
    }
  } else {
    FUZZ_CHECK(lines[2].empty());
  }
  Pairs given = r.query;
  std::sort(given.begin(), given.end());
  std::sort(query.begin(), query.end());
  FUZZ_CHECK(query == given);

  size_t at = 3;
  std::string signed_headers;
  for (const auto& [name, values] : headers) {
    std::string want = name + ":";
    for (size_t i = 0; i < values.size(); ++i) want += (i > 0 ? "," : "") + values[i];
    FUZZ_CHECK(lines[at++] == want);
    signed_headers += (signed_headers.empty() ? "" : ";") + name;
  }
  FUZZ_CHECK(lines[at++].empty());
  FUZZ_CHECK(lines[at++] == signed_headers);
  FUZZ_CHECK(sig.signed_headers == signed_headers);
  FUZZ_CHECK(lines[at] == r.payload_hash);

  FUZZ_CHECK(sig.signature.size() == 64);
  for (char c : sig.signature) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  FUZZ_CHECK(sig.authorization.ends_with(",SignedHeaders=" + signed_headers +
                                         ",Signature=" + sig.signature));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const rc::s3::SigningKey key{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                               "us-east-1"};
  const std::string_view date = "20240501T100000Z";
  rc::s3::SigningRequest r = Read(rc::fuzz::AsText(data, size));
  const rc::s3::Signature sig = rc::s3::SignV4(r, key, date);
  CheckReadsBack(r, sig);

  std::reverse(r.query.begin(), r.query.end());
  std::stable_sort(r.headers.begin(), r.headers.end(), [](const auto& a, const auto& b) {
    std::string x, y;
    for (char c : a.first) x.push_back(rc::fuzz::AsciiLower(c));
    for (char c : b.first) y.push_back(rc::fuzz::AsciiLower(c));
    return x > y;
  });
  const rc::s3::Signature again = rc::s3::SignV4(r, key, date);
  FUZZ_CHECK(again.canonical_request == sig.canonical_request);
  FUZZ_CHECK(again.signature == sig.signature);
  return 0;
}
