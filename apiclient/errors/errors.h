#pragma once
// The peer-client's error record: a message and an optional cause.

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace nb::apiclient::errors {

struct ResponseError {
  std::string Message;
  std::shared_ptr<const nb::errors::ResponseError> ERR;  // may be absent

  // Message without a cause; with one, Message when set, else the cause's text.
  std::string Error() const;
  // The record as the service's own error value (a plain error of that text).
  nb::errors::ResponseError ToError() const;
};

template <class... A>
ResponseError NewMsg(std::string_view format, const A&... args) {
  return ResponseError{nb::errors::Sprintf(format, args...), nullptr};
}

template <class... A>
ResponseError NewErrorMsg(const nb::errors::ResponseError& err, std::string_view format, const A&... args) {
  return ResponseError{nb::errors::Sprintf(format, args...), std::make_shared<nb::errors::ResponseError>(err)};
}

}  // namespace nb::apiclient::errors
