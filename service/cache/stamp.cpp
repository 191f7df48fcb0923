#include "service/cache/stamp.h"

#include "service/redisdb/redisdb.h"

namespace nb::service::cache {

// Never "<project>:<id>": a work table's id could be any word.
std::string StampHash(std::string_view project) { return "{" + std::string(project) + "}:stamp"; }

errors::Result<std::string> CurrentStamp(const logger::Context& ctx, redisdb::Client& cli, std::string_view project,
                                         std::string_view kind) {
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
  auto w = cli.HSet(ctx, StampHash(project), redisdb::Arg(kind), redisdb::Arg(json::ObjectID::New().Hex()));
  if (w.Err()) return errors::Err(*w.Err());
  return {};
}

}  // namespace nb::service::cache
