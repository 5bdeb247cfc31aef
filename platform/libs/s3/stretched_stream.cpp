#include "platform/libs/s3/internal/stretched_stream.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include "platform/libs/s3/internal/plain_stream.h"
#include "platform/libs/s3/response_error.h"

namespace rc::s3::internal {
namespace {

// An object read as consecutive stretches of range_size bytes, up to download_streams of them in
// flight at once, each on a connection of its own and buffered whole, so that storage that
// limits each connection (or lies many round trips away) gives several times its bytes. The
// caller still reads the object in order.
class StretchedStream final : public ObjectReader {
 public:
  StretchedStream(std::shared_ptr<Transport> transport, std::string bucket, std::string key)
      : transport_(std::move(transport)), bucket_(std::move(bucket)), key_(std::move(key)) {}

  errors::Error Open() {
    const Options& o = transport_->options();
    Stretch first;
    first.ranged = true;
    first.length = o.range_size;
    auto head = std::make_unique<PlainStream>(transport_, bucket_, key_, first,
                                              static_cast<size_t>(o.range_size));
    errors::Error err = head->Open();
    if (auto answer = AsErrorResponse(err); answer && answer->http_status == 416) {
      // An empty object has no first byte to ask for: it is read as a whole.
      head = std::make_unique<PlainStream>(transport_, bucket_, key_);
      err = head->Open();
    }
    if (!err.ok()) return err;
    auto info = head->Stat();
    if (!info.ok()) return info.error();
    info_ = *info;
    next_ = head->Expected();  // a whole object, or one with no length, leaves nothing after it
    streams_.push_back(std::move(head));
    return Refill();
  }

  errors::Result<size_t> Read(std::span<char> buf) override {
    if (!error_.ok()) return error_;
    while (!streams_.empty()) {
      auto n = streams_.front()->Read(buf);
      if (!n.ok()) {
        error_ = n.error();
        streams_.clear();
        return error_;
      }
      if (*n > 0 || buf.empty()) return n;
      streams_.pop_front();
      error_ = Refill();
      if (!error_.ok()) {
        streams_.clear();
        return error_;
      }
    }
    return size_t{0};
  }

  errors::Result<ObjectInfo> Stat() override { return info_; }

 private:
  // Starts streams of the next stretches until download_streams are in flight.
  errors::Error Refill() {
    const Options& o = transport_->options();
    while (next_ < info_.size && std::cmp_less(streams_.size(), o.download_streams)) {
      Stretch s;
      s.ranged = true;
      s.offset = next_;
      s.length = std::min(o.range_size, info_.size - next_);
      s.object_size = info_.size;
      s.etag = info_.etag;
      auto stream = std::make_unique<PlainStream>(transport_, bucket_, key_, s,
                                                  static_cast<size_t>(s.length));
      if (errors::Error err = stream->Start(); !err.ok()) return err;
      next_ += s.length;
      streams_.push_back(std::move(stream));
    }
    return {};
  }

  const std::shared_ptr<Transport> transport_;
  const std::string bucket_;
  const std::string key_;
  ObjectInfo info_;
  int64_t next_ = 0;  // the first byte no stream has been started for
  std::deque<std::unique_ptr<PlainStream>> streams_;
  errors::Error error_;
};

}  // namespace

errors::Result<std::unique_ptr<ObjectReader>> OpenStretchedStream(
    std::shared_ptr<Transport> transport, std::string bucket, std::string key) {
  auto stream =
      std::make_unique<StretchedStream>(std::move(transport), std::move(bucket), std::move(key));
  if (errors::Error err = stream->Open(); !err.ok()) return err;
  return std::unique_ptr<ObjectReader>(std::move(stream));
}

}  // namespace rc::s3::internal
