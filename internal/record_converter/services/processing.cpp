// Processing of one task: download (decrypting along when the recording is encrypted),
// conversion, and the encryption of the converted file under a fresh key.
#include "internal/record_converter/services/processing.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <span>
#include <vector>

#include "config/config.h"
#include "internal/record_converter/ffmpeg/convert.h"
#include "internal/record_converter/ffmpeg/probe.h"
#include "internal/record_converter/recording/recording_kind.h"
#include "internal/record_converter/services/convert_limits.h"
#include "internal/record_converter/services/memory_estimate.h"
#include "internal/record_converter/services/paths.h"
#include "internal/record_converter/services/record_converter_impl.h"
#include "platform/libs/scope/cleanup.h"
#include "tools/pkg/crypto/bytes.h"
#include "tools/pkg/crypto/stream.h"

namespace services {

const errors::Error ErrUnknownFileType = errors::Error::New("unknown file type");

namespace {

const errors::Error kEncryptedNotSupported =
    errors::Error::New("encrypted records are not supported");
const errors::Error kShuttingDown =
    errors::Error::New("conversion not started: the service is shutting down");

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The file name up to its first ".": every local file of a task shares it.
std::string_view FileStem(std::string_view path) {
  std::string_view name = posix::FileName(path);
  return name.substr(0, name.find('.'));
}

// What the conversion of input to target will write (the input's extension replaced).
std::string ConvertedPath(const std::string& input, std::string_view target) {
  std::string_view ext = recording::Extension(input);
  return input.substr(0, input.size() - ext.size()) + std::string(target);
}

bool IsEncrypted(const clients::Task& task) {
  return !task.FileEncKey.empty() && !task.FileEncIv.empty();
}

// Copies reader to file through a 4096-byte read buffer and a 4096-byte write buffer, moving
// 1024 bytes at a time; flush gets every full (and the last) write buffer.
errors::Error CopyBuffered(s3::ObjectReader& reader,
                           const std::function<errors::Error(const char*, size_t)>& flush) {
  constexpr size_t kBufferSize = 4096;
  constexpr size_t kStep = 1024;
  std::vector<char> in(kBufferSize);  // read buffer in front of the stream
  size_t inPos = 0;
  size_t inLen = 0;
  std::vector<char> out(kBufferSize);  // write buffer in front of the file
  size_t outLen = 0;
  char step[kStep];
  for (;;) {
    if (inPos == inLen) {
      auto n = reader.Read(std::span<char>(in.data(), in.size()));
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      inPos = 0;
      inLen = *n;
    }
    size_t take = std::min(kStep, inLen - inPos);
    std::copy_n(in.data() + inPos, take, step);
    inPos += take;
    for (size_t off = 0; off < take;) {
      size_t room = std::min(take - off, out.size() - outLen);
      std::copy_n(step + off, room, out.data() + outLen);
      outLen += room;
      off += room;
      if (outLen == out.size()) {
        if (auto err = flush(out.data(), outLen); !err.ok()) return err;
        outLen = 0;
      }
    }
  }
  if (outLen > 0) return flush(out.data(), outLen);
  return {};
}

}  // namespace

errors::Result<taskResult> recordConverterService::processTask(const clients::Task& task,
                                                               const TaskAccount* account) {
  logger_.Infof("Start to process task with id {}, s3Path={}", task.Id, task.S3SourcePath);
  const auto start = std::chrono::steady_clock::now();
  scope::Cleanup timing([&] {
    logger_.Infof("process task {} s3Path={} time={} ms", task.Id, task.S3SourcePath,
                  MillisecondsSince(start));
  });

  const std::string& key = task.S3SourcePath;
  if (auto err = CheckSourceKey(key); !err.ok()) return err;
  const std::string& workingDir = config_.RecordConverter.WorkingDir;
  const std::string downloaded = posix::JoinPath({workingDir, key});
  auto reserved = workspace_.Reserve(posix::JoinPath({workingDir, posix::DirectoryPart(key)}),
                                     FileStem(downloaded));
  if (!reserved.ok()) return reserved.error();
  std::shared_ptr<Workspace::Reservation> reservation = std::move(*reserved);
  // A failed task leaves nothing of its own: no plaintext, no partial file filling the disk.
  // Declared before every helper thread of the steps, so it runs after they have ended.
  bool succeeded = false;
  scope::Cleanup removeOnFailure([&] {
    if (succeeded) return;
    if (auto err = workspace_.RemoveOwnFiles(*reservation, workspace_.root()); !err.ok()) {
      logger_.Errorf("removing file {} from disk error: {}", downloaded, err);
    }
  });
  auto result = processReserved(task, downloaded, reservation, account);
  succeeded = result.ok();
  return result;
}

errors::Result<taskResult> recordConverterService::processReserved(
    const clients::Task& task, const std::string& downloaded,
    const std::shared_ptr<Workspace::Reservation>& reservation, const TaskAccount* account) {
  if (account != nullptr) account->Enter(TaskStage::kDownload);
  std::unique_ptr<PendingDecryption> decryption;
  if (auto err = downloadRecord(task, downloaded, *reservation, decryption); !err.ok()) return err;
  if (IsEncrypted(task) && !decryption) return kEncryptedNotSupported;
  std::string toConvert = downloaded;
  if (decryption) {
    auto decrypted = decryption->Wait();
    if (!decrypted.ok()) return decrypted.error();
    toConvert = *decrypted;
    // The decryption was the download's last reader.
    removeConsumed(downloaded);
  }

  std::string_view target = recording::OfFile(toConvert).TargetExtension();
  if (target.empty()) return ErrUnknownFileType;
  reservation->AddFile(ConvertedPath(toConvert, target));
  auto converted = convertRecordFile(toConvert, target, task.Id, account);
  if (!converted.ok()) return converted.error();
  // ffmpeg was the last reader of the decrypted copy (a plain download stays for the clean-up).
  if (decryption && *converted != toConvert) removeConsumed(toConvert);

  taskResult result;
  result.s3BasePath = std::string(posix::DirectoryPart(task.S3SourcePath));
  result.filePath = *converted;
  if (decryption) {
    if (auto err = encryptConverted(decryption->keyEncrypter(), *reservation, result); !err.ok())
      return err;
  }
  result.reservation = reservation;
  return result;
}

errors::Error recordConverterService::downloadRecord(
    const clients::Task& task, const std::string& downloaded, Workspace::Reservation& reservation,
    std::unique_ptr<PendingDecryption>& decryption) {
  auto object = s3Repository_->GetObject(task.S3SourcePath);
  if (!object.ok()) return errors::Wrap(object.error(), "S3 error");
  if (auto err = workspace_.CreateTaskDirectory(reservation); !err.ok()) return err;
  reservation.AddFile(downloaded);
  // An encrypted recording is decrypted while it downloads.
  if (IsEncrypted(task) && config_.RecordConverter.SupportEncryptedRecords) {
    if (downloaded.ends_with(".enc"))
      reservation.AddFile(downloaded.substr(0, downloaded.size() - 4));
    auto started =
        PendingDecryption::Start([this, &task] { return getRecordKeyEncrypter(task.EventId); },
                                 [this, &task, &downloaded](const aes::Encrypter& keyEncrypter,
                                                            const FileProgress& download) {
                                   return decryptRecord(keyEncrypter, task, downloaded, &download);
                                 });
    if (!started.ok()) return started.error();
    decryption = std::move(*started);
  }
  FileProgress* progress = decryption ? &decryption->download() : nullptr;
  errors::Error saved = saveRecordFileToDisk(**object, downloaded, progress, &workspace_.jail());
  object->reset();
  return saved;
}

errors::Error recordConverterService::encryptConverted(const aes::Encrypter& keyEncrypter,
                                                       Workspace::Reservation& reservation,
                                                       taskResult& result) {
  // The encrypted copy is written while the upload already sends it.
  std::string encryptedPath = result.filePath + ".enc";
  reservation.AddFile(encryptedPath);
  // The encryption is the converted file's last reader: it removes it once read whole.
  auto pending = PendingEncryption::Start(result.filePath, encryptedPath, &workspace_.jail(),
                                          PendingEncryption::kRemoveInput);
  if (!pending.ok()) return errors::Wrap(pending.error(), "encrypt converted file");
  std::shared_ptr<PendingEncryption> encryption = std::move(*pending);
  auto sealed = crypto::EncryptKeychain(keyEncrypter, encryption->key());
  if (!sealed.ok()) return errors::Wrap(sealed.error(), "encrypt record key");
  result.filePath = encryptedPath;
  result.encryptionKey = std::move(*sealed);
  result.encryption = std::move(encryption);
  return {};
}

void recordConverterService::removeConsumed(const std::string& path) {
  if (auto err = workspace_.jail().Unlink(path); !err.ok()) {
    logger_.Warnf("removing consumed file {} from disk error: {}", path, err);
  }
}

errors::Result<std::string> recordConverterService::convertRecordFile(
    const std::string& input, std::string_view targetExtension, std::string_view taskId,
    const TaskAccount* account) {
  // ffmpeg opens the output by name: nothing planted there may redirect it.
  const std::string output = ConvertedPath(input, targetExtension);
  if (output != input) {
    if (auto err = workspace_.jail().CheckWritable(output); !err.ok()) return err;
  }
  CostLedger::Entry* cost = account != nullptr ? account->cost.get() : nullptr;
  MemoryBudget::Claim* memory = account != nullptr ? account->memory.get() : nullptr;
  ffmpeg::Limits limits = ConvertLimits(config_.Convert);
  limits.Threads = resources_.cpus;
  if (memory != nullptr && memory_.enabled()) {
    auto bound = holdMemory(input, limits, *memory, *account);
    if (!bound.ok()) return bound.error();
    limits.MemoryMB = *bound;
  }
  ffmpeg::ProbedHook probed;
  if (cost != nullptr) {
    probed = [cost](ffmpeg::Invocation kind, const ffmpeg::Probed& figures) {
      cost->Update(EstimateProbed(kind, figures));
    };
  }
  if (account != nullptr) account->Enter(TaskStage::kConvert);
  auto converted = ffmpeg::ConvertRecordFile(logger_, input, targetExtension, limits,
                                             /*stats=*/nullptr, taskId, probed);
  // What the conversion held is free again (the claim's end frees it on any other way out); the
  // task's estimate drops to the upload's, which runs no ffmpeg.
  if (memory != nullptr) {
    memory->Release();
    memory->Estimate(0);
  }
  // What is left of the task (encryption, upload) is light; the room a finished conversion leaves
  // is taken at once. A failed one wakes nothing: its task may be handed out again.
  if (cost != nullptr && cost->cost() > kUploadCost) cost->Update(kUploadCost);
  if (!converted.ok()) return converted.error();
  if (ledger_.enabled() || memory_.enabled()) wakeScheduler();
  // ffmpeg creates it under the process's umask.
  if (auto err = workspace_.jail().MakePrivate(*converted); !err.ok()) return err;
  return converted;
}

errors::Result<int64_t> recordConverterService::holdMemory(const std::string& input,
                                                           const ffmpeg::Limits& limits,
                                                           MemoryBudget::Claim& memory,
                                                           const TaskAccount& account) {
  // The frame size decides a transcode's memory: ffprobe reads it before the task waits. A
  // recording it cannot read keeps its kind's estimate, and the conversion fails on it anyway.
  const recording::Kind recordingKind = recording::OfFile(input).kind;
  ffmpeg::Invocation kind = ffmpeg::Invocation::kVideo;
  const char* format = "matroska";
  if (recordingKind == recording::Kind::kTransportStream) {
    kind = ffmpeg::Invocation::kRemux;
    format = "mpegts";
  } else if (recordingKind == recording::Kind::kOgg) {
    kind = ffmpeg::Invocation::kAudio;
    format = "ogg";
  }
  const int64_t threads = EncoderThreads(resources_.cpus);
  if (auto probed = ffmpeg::ProbeRecording(limits, input, format); probed.ok()) {
    memory.Estimate(MemoryProbed(kind, *probed, threads));
  }
  account.Enter(TaskStage::kWaitingForMemory);
  auto held = memory.Acquire(abandoned_.get_token());
  if (!held) return kShuttingDown;
  // The bound is the room held, within CONVERT_MEMORY_MB when that is set.
  int64_t boundMB = std::max<int64_t>(1, *held / kMiB);
  if (limits.MemoryMB > 0) boundMB = std::min(boundMB, limits.MemoryMB);
  return boundMB;
}

bool isNeedConvert(const clients::Task& task) {
  return !recording::OfKey(task.S3SourcePath).stored_as_mp4;
}

errors::Error saveRecordFileToDisk(s3::ObjectReader& reader, const std::string& path,
                                   FileProgress* progress, const posix::Jail* jail) {
  auto copy = [&]() -> errors::Error {
    auto opened = posix::OpenLocalFile(jail, path, posix::OpenMode::kCreate);
    if (!opened.ok()) return opened.error();
    crypto::FdWriter file(opened->get(), path);
    int64_t written = 0;
    if (progress) progress->Advance(0);
    return CopyBuffered(reader, [&](const char* data, size_t n) -> errors::Error {
      if (auto err = file.Write(std::string_view(data, n)); !err.ok()) return err;
      written += static_cast<int64_t>(n);
      if (progress) progress->Advance(written);
      return {};
    });
  };
  errors::Error err;
  try {
    err = copy();
  } catch (const std::exception& e) {
    err = errors::Error::New(fmt::format("write {}: {}", path, e.what()));
  }
  // Whoever follows the file learns that it is complete, or why not, on every way out.
  if (progress) progress->Finish(err);
  return err;
}

}  // namespace services
