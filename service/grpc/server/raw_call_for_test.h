#pragma once
// One unary call of raw request bytes, for tests that pin what goes over the
// wire: the status and the answer's bytes exactly as they came.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nb::service::grpc::testing {

inline std::pair<::grpc::Status, std::string> RawUnaryCall(const std::shared_ptr<::grpc::Channel>& channel,
                                                           const std::string& method, const std::string& bytes,
                                                           const std::map<std::string, std::string>& metadata = {}) {
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext ctx;
  for (const auto& [k, v] : metadata) ctx.AddMetadata(k, v);
  ::grpc::Slice body(bytes);
  ::grpc::ByteBuffer req(&body, 1), resp;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ::grpc::Status st;
  stub.UnaryCall(&ctx, method, ::grpc::StubOptions(), &req, &resp, [&](::grpc::Status x) {
    std::lock_guard l(mu);
    st = std::move(x);
    done = true;
    cv.notify_one();
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
  std::string wire;
  std::vector<::grpc::Slice> slices;
  if (st.ok() && resp.Dump(&slices).ok())
    for (auto& x : slices) wire.append(reinterpret_cast<const char*>(x.begin()), x.size());
  return {st, wire};
}

}  // namespace nb::service::grpc::testing
