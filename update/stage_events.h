// What staging tells an observer as it goes (the launcher's journal): each file's plan, where its
// bytes came from, and how it ended. Called on the staging thread, in order.
#pragma once

#include <cstdint>

#include "platform/error.h"
#include "update/download_plan.h"

namespace qvn::update {

enum class FetchSource {
  kRange,  // a chunk fetched by a range request
  kWhole,  // a whole download, or the rest of one that was resumed
  kCache,  // bytes that an earlier pass kept in the download cache
};

class StageEvents {
 public:
  virtual ~StageEvents() = default;
  // An observer that does nothing: the default of every Client.
  static StageEvents& None();

  // A file's staging begins with its plan.
  virtual void FileBegins(const FilePlan&) {}
  // Bytes that reached the file from `source`.
  virtual void Fetched(FetchSource, std::int64_t) {}
  // The plan's strategy failed (`reason`; no error when its result did not verify): the file
  // is downloaded whole.
  virtual void FallsBack(const Status&) {}
  // A whole download continues after the `kept` bytes that the cache holds.
  virtual void Resumes(std::int64_t) {}
  // The file is staged (no error) or failed with `outcome`.
  virtual void FileEnds(const Status&) {}
};

}  // namespace qvn::update
