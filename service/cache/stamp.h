#pragma once
// Copies one process keeps of records stored elsewhere, each served while a
// stamp in Redis is still the one it was read under. A writer puts a fresh
// stamp after its change is committed; a reader takes the stamp before it
// reads the record, so a copy read before a change never passes for one
// read after it, in this process or any other.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/cache/cache.h"

namespace nb::service::redisdb {
class Client;
class Pipeliner;
}

namespace nb::service::cache {

// The stamps of a project: field kind of hash "{<project>}:stamp".
std::string StampHash(std::string_view project);
// The stamp of kind in project now; one is put first when there is none.
// The stamp read ahead in the request of ctx (ReadStampAhead) serves once
// to each reader: readers of one stamp that a request consults in turn
// (the definitions' views, the permission context) name themselves.
errors::Result<std::string> CurrentStamp(const logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                         std::string_view kind, std::string_view reader = {});
// Puts a fresh stamp of kind in project: every copy read before is old,
// the ones read ahead in the request of ctx too (for every reader).
errors::Result<void> NewStamp(const logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                              std::string_view kind);
// Queues the read of kind's stamp in project on p, which the caller sends
// with a read of its own; the step returned keeps the stamp in the
// ReadAhead of ctx (service/contextx) once p ran, for CurrentStamp later in
// the request. Without a ReadAhead in ctx nothing is queued.
std::function<void()> ReadStampAhead(const logger::Context& ctx, redisdb::Pipeliner& p, std::string_view project,
                                     std::string_view kind, std::string_view reader = {});

template <class T>
class StampedCopies {
 public:
  using Ptr = std::shared_ptr<const T>;
  // The copy of key read under stamp; null when there is none.
  Ptr Get(const std::string& key, const std::string& stamp) {
    auto hit = local_.Get(key);
    if (!hit) return nullptr;
    const auto* kept = std::any_cast<std::shared_ptr<const Kept>>(&*hit);
    if (!kept || (*kept)->stamp != stamp) return nullptr;
    return (*kept)->value;
  }
  void Put(const std::string& key, std::string stamp, Ptr value) {
    local_.Set(key, std::shared_ptr<const Kept>(new Kept{std::move(stamp), std::move(value)}));
  }
  // The number of copies kept.
  std::size_t Size() { return local_.Size(); }

 private:
  struct Kept {
    std::string stamp;
    Ptr value;
  };
  LocalCache local_;
};

}  // namespace nb::service::cache
