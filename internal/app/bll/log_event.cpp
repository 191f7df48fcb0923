#include "internal/app/bll/log_event.h"

#include "logger/logger.h"
#include "pkg/utils/analyze.h"
#include "service/mq/mq.h"

namespace nb::internal::app::bll {

void StoreAndPublishLog(const Caller& in, model::Log& logs, service::mq::MQ* mq, const service::entitys::LogSchema& log,
                        std::string_view handleType, std::string_view action, const json::Value* old,
                        const json::Value& data) {
  auto row = log.ToEntity();
  if (!row) return;
  if (auto r = logs.Create(in.Ctx, in.ProjectID, &*row); !r) {
    logger::WithContext(in.Ctx).Errorf("写入操作日志错误, %s", r.error().Error());
    return;
  }
  auto stored = logs.Get(in.Ctx, in.ProjectID, row->ID);
  if (!stored) return;
  service::entitys::LogSchema back;
  if (auto r = back.FromEntity(&*stored); !r) return;
  auto event = AsJSONValue(back);
  if (!event || !event->is_map_kind()) return;
  if (old) {
    auto narrowed = pkg::utils::GenerateTotalMatchOldData(*old, data);
    (*event)["oldData"] = narrowed ? json::Value(std::move(*narrowed)) : *old;
  }
  (*event)["logHandleType"] = json::Value(handleType);
  (*event)["logHandleAction"] = json::Value(action);
  auto text = json::Marshal(*event);
  if (!text || !mq) return;
  if (auto r = mq->Publish(in.Ctx, {"logHandle", in.ProjectID, row->ID}, *text); !r)
    logger::WithContext(in.Ctx).Debugf("发布操作日志失败, %s", r.error().Error());
}

}  // namespace nb::internal::app::bll
