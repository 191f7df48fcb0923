#pragma once
// Checks of the data-point lists of a device configuration and a computed
// configuration, checked together, and the normalisation of the daily time
// windows of computed data points.

#include <set>
#include <string>

#include "errors/errors.h"
#include "json/value.h"

namespace nb::internal::pkg::ctag {

using StringSet = std::set<std::string>;

// Validates both lists (device first), adding every accepted id and name to
// the caller's sets; normalises the startTime/endTime objects of computed
// data points in place. Answers whether any computed data point carried a
// time window. Violations are plain errors (first one wins).
errors::Result<bool> CheckTags(const json::Value& deviceM, json::Value& computedM, StringSet& deviceTagIDs,
                               StringSet& deviceTagNames, StringSet& computedTagIDs, StringSet& computedTagNames);

// Completes a time-window object from its "hms" text with integer "hour",
// "minute" and "second".
errors::Result<void> TagTime(json::Value& tm);

}  // namespace nb::internal::pkg::ctag
