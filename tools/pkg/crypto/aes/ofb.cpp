// OFB streaming: bounded chunks from source to sink.
//
// The OFB key stream does not depend on the data, so a helper thread computes it ahead while this
// thread reads, XORs and writes: on a machine with a spare core a file passes at about the speed
// of the cipher alone instead of cipher plus file I/O. The two threads hand over key stream in
// slots of kOFBKeyStreamSlotSize, many data chunks each, so that they meet (lock, and wait or
// wake when one is ahead) about once per MiB rather than once per chunk. Memory stays bounded:
// kOFBKeyStreamSlots slots and one data chunk.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/libs/locks/mutex.h"
#include "tools/pkg/crypto/aes/encrypter.h"
#include "tools/pkg/crypto/aes/ofb_keystream.h"

namespace rc::aes {
namespace {

class KeyStream {
 public:
  explicit KeyStream(std::unique_ptr<internal::OfbKeyStream> generator)
      : generator_(std::move(generator)) {
    for (auto& slot : slots_) slot = std::make_unique_for_overwrite<char[]>(kSlotSize);
  }
  ~KeyStream() {
    {
      locks::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  KeyStream(const KeyStream&) = delete;
  KeyStream& operator=(const KeyStream&) = delete;

  errors::Error Start() {
    try {
      thread_ = std::thread([this] { Produce(); });
    } catch (const std::system_error& e) {
      return errors::Error::New(std::string("start key stream thread: ") + e.what());
    }
    return {};
  }

  // XORs data with the next n bytes of the key stream.
  errors::Error Apply(char* data, size_t n) {
    while (n > 0) {
      if (offset_ == length_) {
        if (length_ > 0) {
          {
            locks::MutexLock lock(mu_);
            ++consumed_;
          }
          cv_.notify_all();
        }
        offset_ = 0;
        length_ = 0;
        if (ready_ <= Consumed()) {
          locks::MutexLock lock(mu_);
          cv_.wait(lock.native(),
                   [&]() REQUIRES(mu_) { return produced_ > consumed_ || !error_.ok(); });
          if (produced_ <= consumed_) return error_;
          ready_ = produced_;
        }
        length_ = LengthOf(Consumed());
      }
      const char* key = slots_[Consumed() % kSlots].get() + offset_;
      size_t take = std::min(n, length_ - offset_);
      Xor(data, key, take);
      data += take;
      n -= take;
      offset_ += take;
    }
    return {};
  }

 private:
  static constexpr size_t kSlots = kOFBKeyStreamSlots;
  static constexpr size_t kSlotSize = kOFBKeyStreamSlotSize;
  static_assert(kSlots >= 2, "the producer fills one slot while the consumer reads another");
  static_assert(kSlotSize % kOFBChunkSize == 0 && kOFBChunkSize % 16 == 0,
                "the generator works in whole blocks");

  // The bytes of key stream in the slot filled as the index-th: the first ones grow from one data
  // chunk to a whole slot, so that short data costs little key stream computed in vain.
  static size_t LengthOf(uint64_t index) {
    size_t length = kOFBChunkSize;
    for (uint64_t i = 0; i < index && length < kSlotSize; ++i) length *= 2;
    return std::min(length, kSlotSize);
  }

  // consumed_ as the consumer sees it: only the consumer writes it, so it reads it unlocked.
  uint64_t Consumed() const NO_THREAD_SAFETY_ANALYSIS { return consumed_; }

  static void Xor(char* data, const char* key, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, data + i, 8);
      std::memcpy(&b, key + i, 8);
      a ^= b;
      std::memcpy(data + i, &a, 8);
    }
    for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[i]);
  }

  void Produce() {
    for (uint64_t next = 0;; ++next) {
      {
        locks::MutexLock lock(mu_);
        cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return stop_ || next - consumed_ < kSlots; });
        if (stop_) return;
      }
      errors::Error err = generator_->Next(slots_[next % kSlots].get(), LengthOf(next));
      {
        locks::MutexLock lock(mu_);
        if (!err.ok()) {
          error_ = err;
        } else {
          produced_ = next + 1;
        }
      }
      cv_.notify_all();
      if (!err.ok()) return;
    }
  }

  std::unique_ptr<internal::OfbKeyStream>
      generator_;  // used by the producer thread only, once started
  std::array<std::unique_ptr<char[]>, kSlots> slots_;
  locks::Mutex mu_;
  std::condition_variable cv_;
  uint64_t produced_ GUARDED_BY(mu_) = 0;  // slots filled
  uint64_t consumed_ GUARDED_BY(mu_) = 0;  // slots used up; written by the consumer only
  bool stop_ GUARDED_BY(mu_) = false;
  errors::Error error_ GUARDED_BY(mu_);
  uint64_t ready_ = 0;  // consumer's copy of produced_
  size_t offset_ = 0;   // consumer's position in the current slot
  size_t length_ = 0;   // bytes of key stream in the current slot; 0 before the first
  std::thread thread_;
};

// Encryption and decryption are the same key-stream XOR; only the error context differs.
errors::Error TransformOFB(const crypto::Keychain& key, crypto::Reader& source,
                           crypto::Writer& sink, std::string_view context) {
  auto generator = internal::OfbKeyStream::New(key);
  if (!generator) return errors::Wrap(generator.error(), "create aes cipher");
  KeyStream stream(std::move(generator).value());
  if (auto err = stream.Start(); !err.ok()) return errors::Wrap(err, "create aes cipher");
  auto buf = std::make_unique_for_overwrite<char[]>(kOFBChunkSize);
  for (;;) {
    auto n = source.Read(buf.get(), kOFBChunkSize);
    if (!n) return errors::Wrap(n.error(), context);
    if (*n == 0) return {};
    if (auto err = stream.Apply(buf.get(), *n); !err.ok()) return errors::Wrap(err, context);
    if (auto err = sink.Write(std::string_view(buf.get(), *n)); !err.ok())
      return errors::Wrap(err, context);
  }
}

}  // namespace

errors::Error Encrypter::encryptOFB(crypto::Reader& source, crypto::Writer& sink) const {
  return TransformOFB(key_, source, sink, "encrypt reader data");
}

errors::Error Encrypter::decryptOFB(crypto::Reader& source, crypto::Writer& sink) const {
  return TransformOFB(key_, source, sink, "decrypt reader data");
}

}  // namespace rc::aes
