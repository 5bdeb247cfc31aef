// The task pipeline's upload of the converted file and clean-up of the task's local files.
#include "internal/record_converter/services/task_pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "config/config.h"
#include "internal/record_converter/metrics/metrics.h"
#include "internal/record_converter/services/paths.h"
#include "platform/libs/posix/error.h"
#include "tools/pkg/crypto/stream.h"

namespace rc::services {

errors::Result<std::string> TaskPipeline::SaveConverted(const std::string& filePath,
                                                        const std::string& s3BasePath,
                                                        const Workspace::Reservation& reservation,
                                                        const PendingEncryption* encryption) {
  errors::Result<std::string> result = [&] {
    metrics::StageTimer stage(metrics::Stage::kUpload);
    return UploadConvertedFile(filePath, posix::JoinPath({s3BasePath, posix::FileName(filePath)}),
                               encryption);
  }();
  if (encryption) {
    if (auto err = encryption->Wait(); !err.ok())
      result = errors::Wrap(err, "encrypt converted file");
  }
  DeleteLocalFiles(filePath, s3BasePath, reservation);
  return result;
}

errors::Result<std::string> TaskPipeline::UploadConvertedFile(const std::string& filePath,
                                                              const std::string& key,
                                                              const PendingEncryption* encryption) {
  auto opened = workspace_.jail().OpenFile(filePath, posix::OpenMode::kRead);
  if (!opened.ok()) return opened.error();
  const int fd = opened->get();  // closed when this returns
  int64_t size = 0;
  if (encryption) {
    size = encryption->size();
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return posix::PosixError("stat", filePath, errno);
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
    last = parts_.storage->UploadFile(source, key, size);
    if (last.ok()) return key;
    if (encryption && encryption->progress().Failed()) break;
  }
  return errors::Wrap(last, "S3 error");
}

void TaskPipeline::DeleteLocalFiles(const std::string& filePath, const std::string& s3BasePath,
                                    const Workspace::Reservation& reservation) {
  std::string_view base = s3BasePath;
  if (base.ends_with('/')) base.remove_suffix(1);
  std::vector<std::string_view> parts = posix::SplitPath(base);
  const posix::Jail& jail = workspace_.jail();
  if (parts.size() < 2) {
    // No directory of two components to remove: the task's own files go, so that no plaintext
    // and no full disk stays behind; what else lies there belongs to others.
    if (auto err = workspace_.RemoveOwnFiles(reservation, workspace_.root()); !err.ok()) {
      logger_.Errorf("removing file {} from disk error: {}", filePath, err);
    }
    return;
  }
  const std::string& workingDir = config_.RecordConverter.WorkingDir;
  const std::string taskRoot = posix::JoinPath({workingDir, parts[0], parts[1]});
  errors::Error err;
  // Whole only when no other task in flight works inside; otherwise just this task's files.
  bool whole = workspace_.IfUnused(&reservation, taskRoot, [&] { err = jail.RemoveAll(taskRoot); });
  if (!whole) err = workspace_.RemoveOwnFiles(reservation, taskRoot);
  if (!err.ok()) {
    logger_.Errorf("removing file {} from disk error: {}", filePath, err);
    return;
  }
  const std::string firstDir = posix::JoinPath({workingDir, parts[0]});
  workspace_.IfUnused(&reservation, firstDir, [&] { err = jail.RemoveDirIfEmpty(firstDir); });
  if (!err.ok()) logger_.Errorf("removing empty dir {} error: {}", firstDir, err);
}

}  // namespace rc::services
