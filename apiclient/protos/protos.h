#pragma once
// The peers' message files: registered with the message registry when the
// program is linked with this library's callers, also the files whose
// messages no code names (descriptor lookups, reflection).

namespace nb::apiclient::protos {

// Names of the files, as registered ("spm/spm.proto", ...).
inline constexpr const char* kFiles[] = {"api/api.proto",       "core/core.proto",      "warning/warning.proto",
                                         "spm/spm.proto",       "dataService/ds.proto", "engine/engine.proto",
                                         "flow/flow.proto",     "report/report.proto",  "driver/driver.proto"};

// Keeps every file's descriptor in the program; returns how many it holds.
int Linked();

}  // namespace nb::apiclient::protos
