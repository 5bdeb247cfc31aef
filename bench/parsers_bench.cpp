// Cost of hostile answers to the service's small parsers:
//   xml:    decoding an S3 error body of 1 MiB of "&" (no ";"), against a body of the same size
//           of plain text; best time per answer of several rounds;
//   consul: peak resident memory of decoding a Consul answer of the costliest shapes: the most
//           empty objects or distinct keys accepted ("flat", "keys"), and answers at the size cap
//           of empty objects ("cap") or of nesting ("deep"), which are refused.
// Usage: parsers_bench xml [ROUNDS] | parsers_bench consul flat|keys|cap|deep
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/libs/consulapi/decode.h"
#include "platform/libs/consulapi/transport.h"
#include "platform/libs/s3/xml.h"

namespace {

double BestMs(const std::string& body, int rounds) {
  double best = 1e18;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto text = rc::s3::xml::ElementText(body, "Message");
    const auto end = std::chrono::steady_clock::now();
    if (!text || text->size() != (1u << 20)) {
      std::fprintf(stderr, "wrong decoding\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
  }
  return best;
}

std::string ErrorBody(char fill) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SlowDown</Code><Message>" +
         std::string(1u << 20, fill) + "</Message></Error>";
}

long PeakRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "xml";
  if (mode == "xml") {
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    const double amps = BestMs(ErrorBody('&'), rounds);
    const double plain = BestMs(ErrorBody('x'), rounds);
    std::printf("xml: 1 MiB of '&' %.2f ms, 1 MiB of plain text %.2f ms, ratio %.2f\n", amps, plain,
                amps / plain);
    return 0;
  }
  if (mode == "consul" && argc > 2) {
    const size_t cap = rc::consulapi::Transport::kMaxAnswerBytes;
    const size_t most = rc::consulapi::decode::kMaxValues;
    const std::string shape = argv[2];
    std::string body;
    if (shape == "deep") {  // nesting: refused at once
      body.assign(cap, '[');
    } else if (shape == "flat") {  // the most empty objects accepted (each counts twice)
      body = "[";
      for (size_t i = 0; i + 1 < most / 2; ++i) body += "{},";
      body += "{}]";
    } else if (shape == "keys") {  // the most distinct keys accepted in one object
      body = "{";
      for (size_t i = 0; i + 1 < most; ++i) {
        body.push_back('"');
        body.append(std::to_string(i));
        body.append("\":0,");
      }
      body += "\"x\":0}";
    } else {  // "cap": empty objects up to the size cap, refused
      body = "[";
      while (body.size() + 4 < cap) body += "{},";
      body += "{}]";
    }
    const long before = PeakRssKiB();
    nlohmann::json j;
    const std::string err = rc::consulapi::decode::Parse(body, j);
    std::printf("consul %s: %zu bytes, result \"%s\", peak RSS %ld KiB (before parsing %ld KiB)\n",
                argv[2], body.size(), err.empty() ? "parsed" : err.c_str(), PeakRssKiB(), before);
    return 0;
  }
  std::fprintf(stderr,
               "usage: parsers_bench xml [ROUNDS] | parsers_bench consul flat|keys|cap|deep\n");
  return 2;
}
