#include "service/cache/stamp.h"

#include "service/contextx/contextx.h"
#include "service/redisdb/redisdb.h"

namespace nb::service::cache {

namespace {
// The keys of all readers of one stamp begin with the same prefix.
std::string AheadPrefix(std::string_view project, std::string_view kind) {
  return "stamp\x1f" + std::string(project) + "\x1f" + std::string(kind) + "\x1f";
}
std::string AheadKey(std::string_view project, std::string_view kind, std::string_view reader) {
  return AheadPrefix(project, kind) + std::string(reader);
}
}  // namespace

// Never "<project>:<id>": a work table's id could be any word.
std::string StampHash(std::string_view project) { return "{" + std::string(project) + "}:stamp"; }

errors::Result<std::string> CurrentStamp(const logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                         std::string_view kind, std::string_view reader) {
  if (auto* ahead = contextx::ReadAheadOf(ctx))
    if (auto read = ahead->Take(AheadKey(project, kind, reader))) return std::move(*read);
  const std::string hash = StampHash(project);
  auto got = cli.HGet(ctx, hash, kind);
  if (!got.Err()) return got.Val();
  if (!redisdb::IsNil(got.Err())) return errors::Err(*got.Err());
  // none yet: the first reader puts one, and every reader takes the one
  // that stands
  auto p = cli.Pipeline();
  p->HSetNX(ctx, hash, kind, redisdb::Arg(json::ObjectID::New().Hex()));
  auto again = p->HGet(ctx, hash, kind);
  auto done = p->Exec(ctx);
  // the reply names what failed; the run's error stands for the rest
  if (again.Err()) return errors::Err(*again.Err());
  NB_TRY(done);
  return again.Val();
}

errors::Result<void> NewStamp(const logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                              std::string_view kind) {
  if (auto* ahead = contextx::ReadAheadOf(ctx)) ahead->DropPrefix(AheadPrefix(project, kind));
  auto w = cli.HSet(ctx, StampHash(project), redisdb::Arg(kind), redisdb::Arg(json::ObjectID::New().Hex()));
  if (w.Err()) return errors::Err(*w.Err());
  return {};
}

std::function<void()> ReadStampAhead(const logger::Context& ctx, redisdb::Pipeliner& p, std::string_view project,
                                     std::string_view kind, std::string_view reader) {
  auto* ahead = contextx::ReadAheadOf(ctx);
  if (!ahead) return {};
  auto got = p.HGet(ctx, StampHash(project), kind);
  // none yet, or no answer: CurrentStamp asks again
  return [ahead, got, key = AheadKey(project, kind, reader)] {
    if (!got.Err()) ahead->Put(key, got.Val());
  };
}

}  // namespace nb::service::cache
