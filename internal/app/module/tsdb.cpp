// Time-series data: the history query, latest values and manual send of
// values under "/core/data", over the time-series client of the wiring.

#include <cctype>

#include "internal/app/api/a_tsdb.h"
#include "internal/app/bll/rows/b_row_points.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/definitions/b_table_schema.h"
#include "internal/app/bll/tsdb/b_tsdb.h"
#include "internal/app/bll/tsdb/b_tsdb_geo.h"
#include "internal/app/model/model/m_realtime.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/module/module.h"
#include "internal/app/router/router.h"
#include "service/reldb/query_option.h"
#include "internal/app/grpc/provider/g_services.h"
#include "internal/app/router/grpc_router.h"

namespace nb::internal::app::module {

// Wires the time-series logic: tag readers feed a query shape, the shape feeds the history query,
// and bll::Tsdb puts the history together with row access, realtime values and the broker. The
// result is shared and offered over gRPC and under "data" over HTTP. The row logic and the table
// definitions must already be shared, since the tag readers call into them. The shape has to be
// built before the logic, because building the logic moves the tag readers away.
errors::Result<void> BuildTsdb(Deps& d, Offer& o) {
  constexpr std::string_view kName = "tsdb";
  auto reads = d.Need<bll::RowReads>(kName, "bll::RowReads");
  NB_TRY(reads);
  auto context = d.Need<bll::RowContext>(kName, "bll::RowContext");
  NB_TRY(context);
  auto points = d.Need<bll::RowPoints>(kName, "bll::RowPoints");
  NB_TRY(points);
  auto defsBll = d.Need<bll::TableSchema>(kName, "bll::TableSchema");
  NB_TRY(defsBll);
  auto defs = d.Need<model::TableSchema>(kName, "model::TableSchema");
  NB_TRY(defs);
  auto rows = d.Need<model::TableData>(kName, "model::TableData");
  NB_TRY(rows);
  // There is no branch for missing Redis here: New is called in any case and an error from it ends
  // the build.
  auto realtime = model::Realtime::New(d.RedisDB);
  NB_TRY(realtime);
  bll::TagReaders tags;
  // Reads the tags of one row. The Caller carries just the context and the project, so no user
  // identity comes with the lookup. The pointer is captured by value because the reader outlives
  // this function.
  tags.Row = [p = *points](const logger::Context& ctx, const std::string& project, const std::string& table,
                           const json::Value& rowId) {
    return p->FindTagByID(bll::Caller{.Ctx = ctx, .ProjectID = project}, table, rowId, service::reldb::QueryOption{});
  };
  // Reads the tags at table level. An error of the lookup is passed on, but a definition without
  // "tags", or with a "tags" that is not a list, counts as having none and gives an empty array.
  tags.Table = [ts = *defsBll](const logger::Context& ctx, const std::string& project,
                               const std::string& table) -> errors::Result<json::Array> {
    auto r = ts->FindTagByID(bll::Caller{.Ctx = ctx, .ProjectID = std::string(project)}, table);
    NB_TRY(r);
    if (auto it = r->find("tags"); it != r->end() && it->second.if_list()) return *it->second.if_list();
    return json::Array{};
  };
  // A copy is upper-cased so that the comparison below ignores case while the configuration stays
  // as written: "Rabbit" becomes "RABBIT" and matches. The cast to unsigned char is required,
  // since std::toupper is undefined for negative char values.
  std::string mq = d.Conf->App.MQ.MQType;
  for (auto& ch : mq) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Takes a copy of the readers; the original is still needed for the logic below.
  NB_ASSIGN_OR_RETURN(auto shape, bll::TsdbShape::New({.Tags = tags}));
  // The sharding setting is given to the history and to the geo part alike. Both have to get the
  // same value, or they would disagree on how the data is laid out.
  NB_ASSIGN_OR_RETURN(
      auto history,
      bll::TsdbHistory::New({.TSDBClient = d.TSDB,
                             .Shape = shape,
                             .Clock = d.Clock,
                             .Sharding = d.Conf->App.TSDB.Influx.Sharding,
                             // items with a region are answered in Flux, by the server of the "influx" settings
                             .Geo = bll::geo::Road(shape, {.DBName = d.Conf->App.TSDB.DBName,
                                                           .Sharding = d.Conf->App.TSDB.Influx.Sharding})}));
  // The tag readers are moved in, so tags is empty or unspecified from here on. RabbitMQ is true
  // just for the broker type that upper-cases to "RABBIT"; any other type gives false.
  auto logic = bll::Tsdb::New({.History = history,
                               .Reads = *reads,
                               .Context = *context,
                               .TableModel = *defs,
                               .TableDataModel = *rows,
                               .RealtimeModel = *realtime,
                               .Mq = d.Mq,
                               .Tags = std::move(tags),
                               .DBType = d.Conf->App.TSDB.DBType,
                               .RabbitMQ = mq == "RABBIT",
                               .Clock = d.Clock});
  NB_TRY(logic);
  NB_ASSIGN_OR_RETURN(auto handler, api::Tsdb::New({.Auth = d.Auth,
                                                    .TsdbBll = *logic,
                                                    .Timeout = std::chrono::seconds(d.Conf->App.Server.HTTP.Timeout)}));
  d.Share<model::Realtime>(*realtime);
  d.Share<bll::Tsdb>(*logic);
  NB_ASSIGN_OR_RETURN(auto served, provider::DataProvider::New({.F = o.Grpc.Frame(), .TsdbBll = *logic}));
  o.Grpc.Provide<router::DataProvider>(served);
  // Query and latest each answer to GET and POST on the same path, with a handler method of their
  // own per verb; saving values is a POST.
  o.Http.Add([handler](const service::web::RouterGroup& core) {
    auto g = core.Group("data");
    g.GET("query", router::Bind(handler, &api::Tsdb::FindQueryGet));
    g.POST("query", router::Bind(handler, &api::Tsdb::FindQueryPost));
    g.GET("latest", router::Bind(handler, &api::Tsdb::LatestGet));
    g.POST("latest", router::Bind(handler, &api::Tsdb::LatestPost));
    g.POST("save", router::Bind(handler, &api::Tsdb::Save));
  });
  return {};
}

}  // namespace nb::internal::app::module
