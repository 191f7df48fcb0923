/*
 * Reads the token and project out of incoming metadata, writes metadata for calls, and carries a
 * deadline inside a logger::Context. Keys are lowered whenever they are written, because gRPC
 * accepts only lowercase ones.
 */
#include "apiclient/metadata/metadata.h"

#include <grpcpp/client_context.h>

#include "apiclient/errors/errors.h"
#include "json/text.h"

#include <algorithm>
#include <cctype>

namespace nb::apiclient::metadata {

std::string LowerKey(std::string key) {
  return text::ToLower(key);
}

nb::errors::Result<MetaData> GetMetaData(const CallContext& ctx) {
  // Only absent metadata is an error; a key that is not there leaves its field empty.
  if (!ctx.incoming) return nb::errors::Err(errors::NewMsg("无法获取元数据").ToError());
  MetaData md;
  if (auto it = ctx.incoming->find(kAuthorization); it != ctx.incoming->end()) md.Token = it->second;
  if (auto it = ctx.incoming->find(kProject); it != ctx.incoming->end()) md.ProjectId = it->second;
  return md;
}

void GetGrpcContext(grpc::ClientContext& ctx, const std::map<std::string, std::string>& md) {
  // A ClientContext cannot drop metadata once added; callers build a fresh one per call.
  for (const auto& [k, v] : md) ctx.AddMetadata(LowerKey(k), v);
}

CallContext GetGrpcInContext(const CallContext& ctx, const std::map<std::string, std::string>& md) {
  CallContext out = ctx;
  // Starts empty, so earlier incoming values do not survive, while the rest of ctx is kept.
  out.incoming = MD{};
  for (const auto& [k, v] : md) out.incoming->emplace(LowerKey(k), v);
  return out;
}

namespace {
const char kDeadlineKey = 0;  // its address is the context key
}  // namespace

logger::Context WithDeadline(const logger::Context& ctx, std::chrono::system_clock::time_point at) {
  return ctx.With(&kDeadlineKey, at);
}

std::optional<std::chrono::system_clock::time_point> DeadlineOf(const logger::Context& ctx) {
  // A null pointer means no deadline was stored.
  if (const auto* at = ctx.Get<std::chrono::system_clock::time_point>(&kDeadlineKey)) return *at;
  return std::nullopt;
}

}  // namespace nb::apiclient::metadata
