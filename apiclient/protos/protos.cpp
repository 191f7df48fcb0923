#include "apiclient/protos/protos.h"

#include "api/api.pb.h"
#include "core/core.pb.h"
#include "dataService/ds.pb.h"
#include "driver/driver.pb.h"
#include "engine/engine.pb.h"
#include "flow/flow.pb.h"
#include "report/report.pb.h"
#include "spm/spm.pb.h"
#include "warning/warning.pb.h"

namespace nb::apiclient::protos {

int Linked() {
  // Naming each file's table keeps its object (and the registration it runs
  // at start) in a program linked from the static library.
  static const void* const tables[] = {
      &descriptor_table_api_2fapi_2eproto,      &descriptor_table_core_2fcore_2eproto,
      &descriptor_table_warning_2fwarning_2eproto, &descriptor_table_spm_2fspm_2eproto,
      &descriptor_table_dataService_2fds_2eproto, &descriptor_table_engine_2fengine_2eproto,
      &descriptor_table_flow_2fflow_2eproto,    &descriptor_table_report_2freport_2eproto,
      &descriptor_table_driver_2fdriver_2eproto};
  int n = 0;
  for (const void* t : tables) n += t != nullptr;
  return n;
}

}  // namespace nb::apiclient::protos
