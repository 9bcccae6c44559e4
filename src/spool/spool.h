// An on-disk buffer of request bodies a remote service did not take (the cloud shipper's and
// the OTLP exporter's, each in a directory of its own): one file per body, written atomically,
// replayed oldest first, trimmed to a size cap by dropping trace files.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace spool {

struct bufferedFile {
  std::string Name;  // without the directory
  std::string Kind;  // "traces" or "aggregates"
  int64_t Size = 0;
};

// Store, List, Stats and TakeDropped may be called from any thread; Read and Remove belong to
// the owner's sending task alone and take no lock.
//
// Only what Store writes is ever handed out: regular files named "<20 digits>-<kind>-<id>.json"
// whose body parses as that kind's body. Anything else found in the directory (another name, a
// link, a directory, a body that does not parse) is moved into its "rejected" subdirectory once,
// with one log line, by the List or Read that meets it; when it cannot be moved it is ignored
// for the life of the buffer. Names ending in ".tmp" are Store's own unfinished writes and are
// left alone.
class Spool {
 public:
  static constexpr int64_t kDefaultMaxBytes = 32 << 20;

  // Creates dir and the parents it lacks with mode 0750; a directory that exists keeps its
  // mode and owner. maxBytes <= 0 gives the 32 MiB default. logPrefix begins the buffer's
  // log lines (the owner's name, such as "otlp").
  static base::Result<std::unique_ptr<Spool>> New(const std::string& dir, int64_t maxBytes,
                                                  std::string logPrefix);

  // Writes body to "<ns>-<kind>-<batch id without b_>.json" through a ".tmp" file and a rename,
  // then trims to the cap. The kind must be one the buffer knows ("traces", "aggregates").
  base::Status Store(const std::string& kind, const std::string& batchID, const std::string& body);
  std::vector<bufferedFile> List();
  base::Result<std::string> Read(const std::string& name) const;
  void Remove(const std::string& name) const;
  std::pair<int, int64_t> Stats();
  // Traces in files the cap removed since the last call.
  int64_t TakeDropped();
  const std::string& Dir() const { return dir_; }

 private:
  Spool(std::string dir, int64_t maxBytes, std::string logPrefix)
      : dir_(std::move(dir)), maxBytes_(maxBytes), logPrefix_(std::move(logPrefix)) {}
  std::vector<bufferedFile> listLocked();
  void trimLocked();
  std::string pathOf(const std::string& name) const;
  // Moves dir/name into dir/rejected with one log line; remembers names it could not move.
  void setAside(const std::string& name, const std::string& reason) const;
  bool ignored(const std::string& name) const;

  std::string dir_;
  int64_t maxBytes_;
  std::string logPrefix_;
  std::mutex mu_;
  int64_t dropped_ = 0;
  int64_t lastNs_ = 0;  // names stay distinct and ordered even within one clock tick
  mutable std::mutex asideMu_;
  mutable std::set<std::string> ignored_;  // foreign entries that could not be moved aside
};

// Entries of a traces body's "traces" list, each as its JSON text; nullopt when the body does
// not parse.
std::optional<std::vector<std::string>> tracesOf(const std::string& body);
// Number of entries of a traces body's "traces" list; 0 when it does not parse.
int64_t countTraces(const std::string& body);

}  // namespace spool
