#include "internal/record_converter/services/record_converter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <optional>
#include <fmt/format.h>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "config/config.h"
#include "internal/record_converter/ffmpeg/convert.h"
#include "internal/record_converter/metrics/metrics.h"
#include "internal/record_converter/services/fsops.h"
#include "internal/record_converter/services/paths.h"
#include "tools/pkg/crypto/bytes.h"
#include "tools/pkg/crypto/stream.h"

namespace services {

const errors::Error ErrUnknownFileType = errors::Error::New("unknown file type");

namespace {

const errors::Error kEncryptedNotSupported =
    errors::Error::New("encrypted records are not supported");

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The target extension for the extension of the file to convert; empty when there is none.
std::string_view TargetExtension(std::string_view ext) {
  if (ext == ".ogg") return ".mp3";
  if (ext == ".ts" || ext == ".webm" || ext == ".mkv" || ext == ".mp4") return ".mp4";
  return {};
}

// The file name up to its first ".": every local file of a task shares it.
std::string_view FileStem(std::string_view path) {
  std::string_view name = FileName(path);
  return name.substr(0, name.find('.'));
}

// What the conversion of input to target will write (the input's extension replaced).
std::string ConvertedPath(const std::string& input, std::string_view target) {
  std::string_view ext = ffmpeg::FileExtension(input);
  return input.substr(0, input.size() - ext.size()) + std::string(target);
}

}  // namespace

std::shared_ptr<RecordConverterService> NewRecordConverterService(
    const config::Config& cfg, std::shared_ptr<clients::ClientsPool> pool,
    std::shared_ptr<repositories::S3Repository> repository, logger::SugaredLogger logger) {
  return std::make_shared<recordConverterService>(cfg, std::move(pool), std::move(repository),
                                                  std::move(logger));
}

recordConverterService::recordConverterService(
    const config::Config& cfg, std::shared_ptr<clients::ClientsPool> pool,
    std::shared_ptr<repositories::S3Repository> repository, logger::SugaredLogger logger)
    : config_(cfg),
      grpcClientsPool_(std::move(pool)),
      s3Repository_(std::move(repository)),
      logger_(std::move(logger)),
      workspace_(cfg.RecordConverter.WorkingDir) {}

recordConverterService::~recordConverterService() {
  // Only reached when no scheduler runs; a worker may hold the last reference, so never join here.
  for (Worker& w : workers_) {
    if (w.thread.joinable()) w.thread.detach();
  }
}

errors::Error recordConverterService::DeleteAllRecordsDir() {
  return workspace_.CloseAndRemoveAll();
}

errors::Error recordConverterService::Start() {
  Run(stopFetching_.get_token());
  return {};
}

std::shared_ptr<RecordConverterService> recordConverterService::Use(const Wrapper& wrapper) {
  return wrapper(shared_from_this());
}

// ---- scheduler ----

void recordConverterService::Run(std::stop_token stop) {
  logger_.Info("Record converter service waiting for new tasks");
  const std::shared_ptr<std::atomic<int32_t>>& inFlight = inFlight_;
  std::mutex mu;
  std::condition_variable_any wake;
  const int32_t limit = config_.RecordConverter.MaxTasksProcessingCount;
  const auto pause = std::chrono::seconds(std::max(0, config_.RecordConverter.ScanningForNewTasksTimeSec));

  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      wake.wait_for(lock, stop, pause, [] { return false; });
    }
    if (stop.stop_requested()) break;
    reapWorkers(false);

    int32_t free = limit - inFlight->load();
    while (free > 0 && !stop.stop_requested()) {
      std::shared_ptr<clients::VazurezaClient> client = grpcClientsPool_->GetVazurezaClient();
      auto fetched = client->RecordConvertTaskFetch(config_.Organization, config_.IsOnCloud);
      if (!fetched.ok()) {
        logger_.Error(errors::Wrap(fetched.error(), "Vazureza error"));
        break;
      }
      if (!fetched->has_value()) {
        logger_.Debug("no tasks found, waiting...");
        break;
      }
      clients::Task task = std::move(**fetched);
      const auto fetchedAt = std::chrono::steady_clock::now();
      inFlight->fetch_add(1);
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        std::thread t([self = shared_from_this(), task, client, inFlight, done, fetchedAt] {
          self->runTaskWorker(task, client, inFlight, fetchedAt);
          done->store(true);
        });
        workers_.push_back(Worker{std::move(t), done});
      } catch (const std::system_error& e) {
        inFlight->fetch_sub(1);
        reportFailure(*client, task,
                      errors::Error::New(fmt::format("can't start task worker: {}", e.what())),
                      fetchedAt);
      }
      --free;
    }
  }
  reapWorkers(true);
}

void recordConverterService::reapWorkers(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- task worker ----

bool isNeedConvert(const clients::Task& task) {
  std::string_view path = task.S3SourcePath;
  std::string_view e1 = Extension(path);
  if (e1 == ".mp4") return false;
  path.remove_suffix(e1.size());
  return Extension(path) != ".mp4";
}

void recordConverterService::reportFailure(const clients::VazurezaClient& client,
                                           const clients::Task& task, const errors::Error& err,
                                           std::chrono::steady_clock::time_point fetched) {
  logger_.Error(err);
  // Once the shutdown has removed the working directory and ended the conversions, a failing
  // task failed because of it: the task is abandoned, not reported, so that the records service
  // can hand it out again.
  if (workspace_.Closed()) return;
  rcmetrics::TaskOutcome(rcmetrics::Outcome::kError, task.S3SourcePath, fetched);
  if (auto e = client.RecordConvertTaskUpdateStatus(task.Id, err.text(), clients::TaskStatus::error)) {
    logger_.Error(e);
  }
}

void recordConverterService::runTaskWorker(const clients::Task& task,
                                           std::shared_ptr<clients::VazurezaClient> client,
                                           std::shared_ptr<std::atomic<int32_t>> inFlight,
                                           std::chrono::steady_clock::time_point fetched) {
  ScopeExit release([&] { inFlight->fetch_sub(1); });
  try {
    std::string filePath;
    std::string keyText;
    std::string ivText;
    std::shared_ptr<Workspace::Reservation> reservation;  // held until the record is created
    if (isNeedConvert(task)) {
      logger_.Infof("need convert task {}", task.S3SourcePath);
      auto result = processTask(task);
      if (!result.ok()) {
        reportFailure(*client, task, result.error(), fetched);
        return;
      }
      reservation = result->reservation;
      auto key = saveConvertedFileToS3(result->filePath, result->s3BasePath, *reservation,
                                       result->encryption.get());
      if (!key.ok()) {
        reportFailure(*client, task, key.error(), fetched);
        return;
      }
      filePath = *key;
      keyText = result->encryptionKey.KeyHexString();
      ivText = result->encryptionKey.InitVectorHexString();
    } else {
      logger_.Infof("doesn't need convert task {}", task.S3SourcePath);
      filePath = task.S3SourcePath;
      keyText = task.FileEncKey;
      ivText = task.FileEncIv;
    }
    if (auto err = client->RecordCreate(filePath, task.EventId, task.Id, task.RecordStartAt,
                                        task.RecordEndAt, keyText, ivText)) {
      reportFailure(*client, task, err, fetched);
      return;
    }
    rcmetrics::TaskOutcome(rcmetrics::Outcome::kJobSuccess, task.S3SourcePath, fetched);
    if (auto err = client->RecordConvertTaskUpdateStatus(task.Id, "", clients::TaskStatus::job_success)) {
      logger_.Error(err);
    }
  } catch (const std::exception& e) {
    reportFailure(*client, task, errors::Error::New(fmt::format("internal error: {}", e.what())),
                  fetched);
  } catch (...) {
    reportFailure(*client, task, errors::Error::New("internal error"), fetched);
  }
}

// ---- processing ----

errors::Result<taskResult> recordConverterService::processTask(const clients::Task& task) {
  logger_.Infof("Start to process task with id {}, s3Path={}", task.Id, task.S3SourcePath);
  const auto start = std::chrono::steady_clock::now();
  ScopeExit timing([&] {
    logger_.Infof("process task {} s3Path={} time={} ms", task.Id, task.S3SourcePath,
                  MillisecondsSince(start));
  });

  const std::string& key = task.S3SourcePath;
  if (auto err = CheckSourceKey(key)) return err;
  const std::string& workingDir = config_.RecordConverter.WorkingDir;
  const std::string s3BasePath(DirectoryPart(key));
  const std::string downloaded = JoinPath({workingDir, key});

  auto reserved = workspace_.Reserve(JoinPath({workingDir, s3BasePath}), FileStem(downloaded));
  if (!reserved.ok()) return reserved.error();
  std::shared_ptr<Workspace::Reservation> reservation = std::move(*reserved);
  // A failed task leaves nothing of its own: no plaintext, no partial file filling the disk.
  // Declared before every helper thread below, so it runs after they have ended.
  bool succeeded = false;
  ScopeExit removeOnFailure([&] {
    if (succeeded) return;
    if (auto err = workspace_.RemoveOwnFiles(*reservation, workspace_.root())) {
      logger_.Errorf("removing file {} from disk error: {}", downloaded, err);
    }
  });

  auto object = s3Repository_->GetObject(key);
  if (!object.ok()) return errors::Wrap(object.error(), "S3 error");
  if (auto err = workspace_.CreateTaskDirectory(*reservation)) return err;
  reservation->AddFile(downloaded);

  // An encrypted recording is decrypted while it downloads: the key lookup and the decryption
  // run beside the download, and their outcome is looked at only once the download is complete,
  // so failures come out in the order of the steps.
  const bool encrypted = !task.FileEncKey.empty() && !task.FileEncIv.empty();
  const bool decryptAlong = encrypted && config_.RecordConverter.SupportEncryptedRecords;
  FileProgress download;
  std::optional<aes::Encrypter> keyEncrypter;
  errors::Error keyErr;
  errors::Result<std::string> decrypted = std::string();
  std::thread decryptor;
  ScopeExit joinDecryptor([&] {
    if (decryptor.joinable()) decryptor.join();
  });
  if (decryptAlong) {
    if (downloaded.ends_with(".enc")) {
      reservation->AddFile(downloaded.substr(0, downloaded.size() - 4));
    }
    try {
      decryptor = std::thread([&] {
        try {
          auto enc = getRecordKeyEncrypter(task.EventId);
          if (!enc.ok()) {
            keyErr = enc.error();
            return;
          }
          keyEncrypter.emplace(std::move(*enc));
          decrypted = decryptRecord(*keyEncrypter, task, downloaded, &download);
        } catch (const std::exception& e) {
          decrypted = errors::Error::New(fmt::format("decrypt file: {}", e.what()));
        }
      });
    } catch (const std::system_error& e) {
      return errors::Error::New(fmt::format("start decryption thread: {}", e.what()));
    }
  }
  errors::Error saved = saveRecordFileToDisk(**object, downloaded, &download, &workspace_.jail());
  object->reset();
  if (decryptor.joinable()) decryptor.join();
  if (saved) return saved;

  if (encrypted && !config_.RecordConverter.SupportEncryptedRecords) return kEncryptedNotSupported;

  std::string toConvert = downloaded;
  if (encrypted) {
    if (keyErr) return errors::Wrap(keyErr, "create key encrypter from master key");
    if (!decrypted.ok()) return errors::Wrap(decrypted.error(), "decrypt record");
    toConvert = *decrypted;
  }

  std::string_view target = TargetExtension(ffmpeg::FileExtension(toConvert));
  if (target.empty()) return ErrUnknownFileType;
  reservation->AddFile(ConvertedPath(toConvert, target));
  auto converted = convertRecordFile(toConvert, target);
  if (!converted.ok()) return converted.error();

  taskResult result;
  result.s3BasePath = s3BasePath;
  result.filePath = *converted;
  if (encrypted) {
    // The encrypted copy is written while the upload already sends it.
    std::string encryptedPath = *converted + ".enc";
    reservation->AddFile(encryptedPath);
    auto pending = PendingEncryption::Start(*converted, encryptedPath, &workspace_.jail());
    if (!pending.ok()) return errors::Wrap(pending.error(), "encrypt converted file");
    std::shared_ptr<PendingEncryption> encryption = std::move(*pending);
    auto sealed = crypto::EncryptKeychain(*keyEncrypter, encryption->key());
    if (!sealed.ok()) return errors::Wrap(sealed.error(), "encrypt record key");
    result.filePath = encryptedPath;
    result.encryptionKey = std::move(*sealed);
    result.encryption = std::move(encryption);
  }
  result.reservation = reservation;
  succeeded = true;
  return result;
}

errors::Result<std::string> recordConverterService::convertRecordFile(
    const std::string& input, std::string_view targetExtension) {
  // ffmpeg opens the output by name: nothing planted there may redirect it.
  const std::string output = ConvertedPath(input, targetExtension);
  if (output != input) {
    if (auto err = workspace_.jail().CheckWritable(output)) return err;
  }
  auto converted = ffmpeg::ConvertRecordFile(logger_, input, targetExtension);
  if (!converted.ok()) return converted.error();
  // ffmpeg creates it under the process's umask.
  if (auto err = workspace_.jail().MakePrivate(*converted)) return err;
  return converted;
}

errors::Error saveRecordFileToDisk(s3::ObjectReader& reader, const std::string& path,
                                   FileProgress* progress, const Jail* jail) {
  auto copy = [&]() -> errors::Error {
    constexpr size_t kBufferSize = 4096;
    constexpr size_t kStep = 1024;
    auto opened = OpenLocalFile(jail, path, OpenMode::kCreate);
    if (!opened.ok()) return opened.error();
    crypto::FdWriter file(opened->get(), path);
    int64_t written = 0;
    if (progress) progress->Advance(0);
    auto flush = [&](const char* data, size_t n) -> errors::Error {
      if (auto err = file.Write(std::string_view(data, n))) return err;
      written += static_cast<int64_t>(n);
      if (progress) progress->Advance(written);
      return {};
    };

    // Read buffer in front of the stream.
    std::vector<char> in(kBufferSize);
    size_t inPos = 0;
    size_t inLen = 0;
    // Write buffer in front of the file.
    std::vector<char> out(kBufferSize);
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
          if (auto err = flush(out.data(), outLen)) return err;
          outLen = 0;
        }
      }
    }
    if (outLen > 0) return flush(out.data(), outLen);
    return {};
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

// ---- record keys ----

errors::Result<aes::Encrypter> recordConverterService::getRecordKeyEncrypter(
    const std::string& eventId) {
  auto event = grpcClientsPool_->GetEventServiceClient()->GetByID(eventId);
  if (!event.ok()) return errors::Wrap(event.error(), "get event info");
  auto kms = grpcClientsPool_->GetKmsClient();
  if (!kms.ok()) return errors::Wrap(kms.error(), "get kms client");
  auto masterKey = (*kms)->GetRecordsMasterKey(event->OrgID);
  if (!masterKey.ok()) return errors::Wrap(masterKey.error(), "get master key");
  return aes::NewEncrypter(std::string(aes::kModeCBC), *masterKey);
}

errors::Result<std::string> recordConverterService::decryptRecord(const aes::Encrypter& keyEncrypter,
                                                                  const clients::Task& task,
                                                                  const std::string& path,
                                                                  const FileProgress* download) {
  auto sealed = crypto::NewKeychainFromHexStrings(task.FileEncKey, task.FileEncIv);
  if (!sealed.ok()) return errors::Wrap(sealed.error(), "create decryption key");
  auto recordKey = crypto::DecryptKeychain(keyEncrypter, *sealed);
  if (!recordKey.ok()) return errors::Wrap(recordKey.error(), "decrypt record encryption key");
  if (!path.ends_with(".enc")) {
    return errors::Error::New(
        fmt::format("invalid encryption file extension: expected={}, actual={}", ".enc", path));
  }
  std::string output = path.substr(0, path.size() - 4);
  if (auto err = decryptFile(*recordKey, path, output, download, &workspace_.jail())) {
    return errors::Wrap(err, "decrypt file");
  }
  return output;
}

errors::Error decryptFile(const crypto::Keychain& keychain, const std::string& input,
                          const std::string& output, const FileProgress* inputProgress,
                          const Jail* jail) {
  auto encrypter = aes::NewEncrypter(std::string(aes::kModeOFB), keychain);
  if (!encrypter.ok()) return errors::Wrap(encrypter.error(), "create aes encrypter");

  // A growing input is opened once its writer has created it, then followed.
  if (inputProgress != nullptr) {
    if (auto err = inputProgress->WaitStarted()) return err;
  }
  auto in = OpenLocalFile(jail, input, OpenMode::kRead);
  if (!in.ok()) return errors::Wrap(in.error(), "open input file");
  auto out = OpenLocalFile(jail, output, OpenMode::kCreate);
  if (!out.ok()) return errors::Wrap(out.error(), "create output file");
  crypto::FdWriter sink(out->get(), output);
  if (inputProgress == nullptr) {
    crypto::FdReader source(in->get(), input);
    return encrypter->DecryptReader(source, sink);
  }
  ProgressReader source(in->get(), input, *inputProgress);
  return encrypter->DecryptReader(source, sink);
}

errors::Result<crypto::Keychain> encryptFile(const std::string& input, const std::string& output,
                                             const Jail* jail) {
  auto pending = PendingEncryption::Start(input, output, jail);
  if (!pending.ok()) return pending.error();
  if (auto err = (*pending)->Wait()) return err;
  return (*pending)->key();
}

// ---- upload and clean-up ----

errors::Result<std::string> recordConverterService::saveConvertedFileToS3(
    const std::string& filePath, const std::string& s3BasePath,
    const Workspace::Reservation& reservation, const PendingEncryption* encryption) {
  auto upload = [&]() -> errors::Result<std::string> {
    std::string key = JoinPath({s3BasePath, FileName(filePath)});
    auto opened = workspace_.jail().OpenFile(filePath, OpenMode::kRead);
    if (!opened.ok()) return opened.error();
    const int fd = opened->get();
    int64_t size = 0;
    if (encryption) {
      size = encryption->size();
    } else {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return crypto::PathError("stat", filePath, errno);
      size = static_cast<int64_t>(st.st_size);
    }
    s3::FileSource file(fd);
    std::optional<ProgressSource> growing;
    if (encryption) growing.emplace(fd, filePath, size, encryption->progress());
    const s3::UploadSource& source = growing ? static_cast<const s3::UploadSource&>(*growing) : file;
    // A value below 1 still makes one attempt: a converted file is never silently dropped.
    const int attempts = std::max(1, config_.S3.SaveAttempts);
    errors::Error last;
    for (int i = 0; i < attempts; ++i) {
      // The source is read by offset, so every attempt sends the file from its first byte.
      last = s3Repository_->UploadFile(source, key, size);
      if (!last) return key;
      if (encryption && encryption->progress().Failed()) break;
    }
    return errors::Wrap(last, "S3 error");
  };
  errors::Result<std::string> result = [&] {
    rcmetrics::StageTimer stage(rcmetrics::Stage::kUpload);
    return upload();  // the file is closed when upload returns
  }();
  if (encryption) {
    if (auto err = encryption->Wait()) result = errors::Wrap(err, "encrypt converted file");
  }
  deleteLocalFiles(filePath, s3BasePath, reservation);
  return result;
}

void recordConverterService::deleteLocalFiles(const std::string& filePath,
                                              const std::string& s3BasePath,
                                              const Workspace::Reservation& reservation) {
  std::string_view base = s3BasePath;
  if (base.ends_with('/')) base.remove_suffix(1);
  std::vector<std::string_view> parts = SplitPath(base);
  const Jail& jail = workspace_.jail();
  if (parts.size() < 2) {
    // No directory of two components to remove: the task's own files go, so that no plaintext
    // and no full disk stays behind; what else lies there belongs to others.
    if (auto err = workspace_.RemoveOwnFiles(reservation, workspace_.root())) {
      logger_.Errorf("removing file {} from disk error: {}", filePath, err);
    }
    return;
  }
  const std::string& workingDir = config_.RecordConverter.WorkingDir;
  const std::string taskRoot = JoinPath({workingDir, parts[0], parts[1]});
  errors::Error err;
  // Whole only when no other task in flight works inside; otherwise just this task's files.
  bool whole = workspace_.IfUnused(&reservation, taskRoot, [&] { err = jail.RemoveAll(taskRoot); });
  if (!whole) err = workspace_.RemoveOwnFiles(reservation, taskRoot);
  if (err) {
    logger_.Errorf("removing file {} from disk error: {}", filePath, err);
    return;
  }
  const std::string firstDir = JoinPath({workingDir, parts[0]});
  workspace_.IfUnused(&reservation, firstDir, [&] { err = jail.RemoveDirIfEmpty(firstDir); });
  if (err) logger_.Errorf("removing empty dir {} error: {}", firstDir, err);
}

}  // namespace services
