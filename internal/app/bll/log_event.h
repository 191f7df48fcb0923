#pragma once
// The last steps every operation log of a user's change shares: store the
// entry, read it back and announce it on the broker.

#include <string_view>

#include "internal/app/bll/caller.h"
#include "internal/app/model/model/m_log.h"
#include "json/value.h"
#include "service/entitys/log.h"

namespace nb::service::mq {
class MQ;
}

namespace nb::internal::app::bll {

// A record as the JSON value its text would read as.
template <class T>
errors::Result<json::Value> AsJSONValue(const T& t) {
  return json::ToValue(t);
}

// Stores log, reads it back and publishes it on ["logHandle", project, log
// id] with "logHandleType" and "logHandleAction" added and, when old is
// given, "oldData" set to old's values of the keys data has (the whole old
// data when that fails). Every failure ends it silently: the change it
// records has succeeded already.
void StoreAndPublishLog(const Caller& in, model::Log& logs, service::mq::MQ* mq, const service::entitys::LogSchema& log,
                        std::string_view handleType, std::string_view action, const json::Value* old,
                        const json::Value& data);

}  // namespace nb::internal::app::bll
