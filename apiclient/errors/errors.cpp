/*
 * Renders an error record as text, which ToError wraps in a plain error, dropping the cause.
 */
#include "apiclient/errors/errors.h"

namespace nb::apiclient::errors {

std::string ResponseError::Error() const {
  if (!ERR) return Message;
  return Message.empty() ? ERR->Error() : Message;
}

nb::errors::ResponseError ResponseError::ToError() const { return nb::errors::Plain(Error()); }

}  // namespace nb::apiclient::errors
