/*
 * Describes the columns of a stored retention plan: names, types, null rules and the times the
 * store fills in. The JSON keys equal the column names, since no column sets a key of its own.
 */
#include "service/entitys/cycle_config.h"

namespace nb::service::entitys {

using T = SqlType;

// S stands for the record type. PlanName is stored as "name", and Types, TimeConfig and User are
// JSON columns although the struct holds them as text.
NB_RECORD_DEF(CycleConfig,
              .F(&S::ID, Col("id").Primary().Comment("用户唯一标识"))
                  .F(&S::PlanName, Col("name").NotNull().Comment("计划名称"))
                  .F(&S::Disabled, Col("disabled", T::Boolean).Comment("是否禁用"))
                  .F(&S::Types, Col("types", T::Jsonb).Comment("日志类型"))
                  // 32 bits: a count above 127 must not wrap where the store has small integers
                  .F(&S::Cycle, Col("cycle", T::Integer).Size(32).Comment("周期"))
                  .F(&S::CycleType, Col("cycle_type").Comment("周期类型"))
                  .F(&S::TimeConfig, Col("time_config", T::Jsonb).Comment("时间配置"))
                  .F(&S::CleanArchive, Col("clean_archive", T::Boolean).Comment("清除时是否同时清除同类型归档信息"))
                  .F(&S::TaskType, Col("task_type").NotNull().Comment("配置类型"))
                  .F(&S::User, Col("user", T::Jsonb).Comment("用户信息"))
                  .F(&S::CreateTime, Col("createTime", T::Time).NotNull().OnCreate().Comment("创建时间"))
                  .F(&S::LastEdit, Col("lastEdit", T::Time).NotNull().OnCreate().Comment("修改时间")))

}  // namespace nb::service::entitys
