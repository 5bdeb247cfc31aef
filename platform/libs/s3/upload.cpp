#include "platform/libs/s3/upload.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/libs/locks/mutex.h"
#include "platform/libs/s3/response_error.h"
#include "platform/libs/s3/retrier.h"
#include "platform/libs/s3/xml.h"
#include "platform/libs/text/quote.h"

namespace rc::s3::internal {
namespace {

constexpr int64_t kMaxParts = 10000;

errors::Result<UploadInfo> PutSingle(Transport& transport, const std::string& bucket,
                                     const std::string& key, const UploadSource& source,
                                     int64_t size) {
  Request req;
  req.method = "PUT";
  req.bucket = bucket;
  req.key = key;
  req.source = &source;
  req.source_length = size;
  Response resp;
  if (errors::Error err = transport.Execute(req, resp); !err.ok()) return err;
  return UploadInfo{bucket, key, std::string(text::TrimQuotes(resp.Header("etag"))), size, 0};
}

// Execute, plus: an <Error> document in a 2xx answer (which S3 may send for
// CompleteMultipartUpload) is that error.
errors::Error ExecuteChecked(Transport& transport, const Request& req, Response& resp) {
  if (errors::Error err = transport.Execute(req, resp); !err.ok()) return err;
  if (xml::RootName(resp.body) == "Error") return Transport::ErrorFromAnswer(req, resp);
  return errors::Error();
}

class MultipartUpload {
 public:
  MultipartUpload(Transport& transport, Aborter& aborter, std::string bucket, std::string key,
                  const UploadSource& source, int64_t size)
      : transport_(transport),
        aborter_(aborter),
        bucket_(std::move(bucket)),
        key_(std::move(key)),
        source_(source),
        size_(size) {
    part_size_ = PartSizeFor(size_, transport_.options().part_size);
    parts_ = static_cast<int>((size_ + part_size_ - 1) / part_size_);
    etags_.resize(static_cast<size_t>(parts_));
  }

  errors::Result<UploadInfo> Run() {
    if (errors::Error err = Create(); !err.ok())
      return errors::Wrap(err, "create multipart upload");
    UploadParts();
    if (errors::Error failure = Failure(); !failure.ok()) return Abort(failure);
    auto info = Complete();
    if (!info.ok()) return Abort(errors::Wrap(info.error(), "complete multipart upload"));
    return info;
  }

 private:
  Request Base(const std::string& method) const {
    Request req;
    req.method = method;
    req.bucket = bucket_;
    req.key = key_;
    if (!upload_id_.empty()) req.query.emplace_back("uploadId", upload_id_);
    return req;
  }

  errors::Error Create() {
    Request req = Base("POST");
    req.query.emplace_back("uploads", "");
    Response resp;
    if (errors::Error err = ExecuteChecked(transport_, req, resp); !err.ok()) return err;
    upload_id_ = xml::ElementText(resp.body, "UploadId").value_or("");
    if (upload_id_.empty())
      return errors::Error::New("POST " + transport_.Url(req) + ": answer without UploadId");
    return errors::Error();
  }

  void UploadParts() {
    int workers = std::clamp(transport_.options().parallel_parts, 1, parts_);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(workers - 1));
    for (int i = 1; i < workers; ++i) {
      try {
        threads.emplace_back([this] { PartWorker(); });
      } catch (const std::system_error&) {
        break;  // fewer parts in flight; this thread still works through all of them
      }
    }
    PartWorker();
    for (auto& t : threads) t.join();
  }

  void PartWorker() {
    for (;;) {
      if (failed_.load()) return;
      int index = next_.fetch_add(1);
      if (index >= parts_) return;
      int64_t offset = static_cast<int64_t>(index) * part_size_;
      Request req = Base("PUT");
      req.query.emplace_back("partNumber", std::to_string(index + 1));
      req.source = &source_;
      req.source_offset = offset;
      req.source_length = std::min(part_size_, size_ - offset);
      Response resp;
      errors::Error err = transport_.Execute(req, resp);
      std::string etag = resp.Header("etag");
      if (err.ok() && etag.empty())
        err = errors::Error::New("PUT " + transport_.Url(req) + ": answer without ETag");
      if (!err.ok()) {
        locks::MutexLock lock(mu_);
        if (failure_.ok()) failure_ = errors::Wrap(err, "upload part " + std::to_string(index + 1));
        failed_.store(true);
        return;
      }
      etags_[static_cast<size_t>(index)] = etag;  // each index written by one worker only
    }
  }

  errors::Result<UploadInfo> Complete() {
    std::string body = "<CompleteMultipartUpload>";
    for (int i = 0; i < parts_; ++i) {
      body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
              xml::Escape(etags_[static_cast<size_t>(i)]) + "</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    Request req = Base("POST");
    req.body = std::move(body);

    Retrier retrier(transport_.options().retry);
    Response resp;
    errors::Error err;
    for (;;) {
      err = ExecuteChecked(transport_, req, resp);
      if (err.ok()) break;
      auto r = AsErrorResponse(err);
      // A completion whose answer was lost (and was repeated) finds nothing to complete: the
      // object tells whether it went through.
      if (r && r->code == "NoSuchUpload") {
        if (auto done = FinishedObject(); done.ok()) return done;
        return err;
      }
      // An <Error> inside a 200 answer is retried like the same answer as a status.
      bool retry = r && r->http_status >= 200 && r->http_status < 300 &&
                   Transport::RetryableAnswer(0, r->code);
      std::optional<std::chrono::milliseconds> pause;
      if (retry) pause = retrier.Next();
      if (!pause) return err;
      clock::OrReal(transport_.options().clock).SleepFor({}, *pause);
    }
    UploadInfo info{bucket_, key_,
                    std::string(text::TrimQuotes(xml::ElementText(resp.body, "ETag").value_or(""))),
                    size_, parts_};
    if (info.etag.empty()) {
      // Some servers (Ceph RGW) answer with an empty ETag; the object's HEAD has it.
      auto done = FinishedObject();
      if (done.ok()) info.etag = done->etag;
    }
    return info;
  }

  // The stored object when it is the result of this upload: expected size, multipart ETag with
  // this number of parts.
  errors::Result<UploadInfo> FinishedObject() {
    Request req = Base("HEAD");
    req.query.clear();
    Response resp;
    if (errors::Error err = transport_.Execute(req, resp); !err.ok()) return err;
    int64_t length = std::strtoll(resp.Header("content-length").c_str(), nullptr, 10);
    std::string etag(text::TrimQuotes(resp.Header("etag")));
    std::string suffix = std::to_string(parts_);
    suffix.insert(suffix.begin(), '-');
    if (length != size_ || etag.size() < suffix.size() ||
        etag.compare(etag.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return errors::Error::New("stored object is not the result of this upload");
    }
    return UploadInfo{bucket_, key_, etag, size_, parts_};
  }

  errors::Error Failure() {
    locks::MutexLock lock(mu_);
    return failure_;
  }

  // The storage may be down right now: the abort goes on in the background, and the caller
  // learns of the failure without waiting for it.
  errors::Error Abort(const errors::Error& cause) {
    aborter_.Add(PendingAbort{bucket_, key_, upload_id_});
    return cause;
  }

  Transport& transport_;
  Aborter& aborter_;
  const std::string bucket_;
  const std::string key_;
  const UploadSource& source_;
  const int64_t size_;
  int64_t part_size_ = 0;
  int parts_ = 0;
  std::string upload_id_;
  std::vector<std::string> etags_;
  std::atomic<int> next_{0};
  std::atomic<bool> failed_{false};
  locks::Mutex mu_;
  errors::Error failure_ GUARDED_BY(mu_);
};

}  // namespace

int64_t PartSizeFor(int64_t size, int64_t configured) {
  int64_t part = configured;
  if (size > part * kMaxParts) part = (size + kMaxParts - 1) / kMaxParts;
  return part;
}

errors::Result<UploadInfo> Upload(Transport& transport, Aborter& aborter, const std::string& bucket,
                                  const std::string& key, const UploadSource& source,
                                  int64_t size) {
  const Options& o = transport.options();
  const int64_t threshold = o.multipart_threshold > 0 ? o.multipart_threshold : o.part_size;
  if (size <= threshold) return PutSingle(transport, bucket, key, source, size);
  return MultipartUpload(transport, aborter, bucket, key, source, size).Run();
}

}  // namespace rc::s3::internal
