/*
 * Passes a data interface call on to the peer client, with the body as JSON text, and hands back
 * only the reply's body.
 */
#include "internal/app/bll/b_data_interface.h"

#include "apiclient/client/client.h"
#include "json/json.h"

namespace nb::internal::app::bll {

errors::Result<std::string> PeerDataInterface::DataInterfaceProxy(const nb::logger::Context& ctx,
                                                                  std::string_view project, const std::string& key,
                                                                  const json::Value& body) {
  // Null is replaced before encoding, so the interface gets an empty object and not the text null.
  auto text = json::MarshalValue(body.is_null() ? json::Value(json::Map{}) : body);
  if (!text) return errors::Err(errors::Errorf("序列化请求数据错误,%s", text.error().Error()));
  NB_ASSIGN_OR_RETURN(auto reply, peers_->DataInterfaceProxy(ctx, project, key, *text));
  return reply.Body;
}

}  // namespace nb::internal::app::bll
