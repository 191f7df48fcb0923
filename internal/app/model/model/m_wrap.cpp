/*
 * Gives data-access failures a common error form: a missing collaborator becomes a formatted
 * message, and a failed transaction is wrapped under one code around its cause.
 */
#include "internal/app/model/model/m_wrap.h"

#include <string>

#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/module/require.h"

namespace nb::internal::app::model {

errors::ResponseError MissingCollaborator(std::string_view object, std::string_view collaborator) {
  return errors::Errorf(module::kMsgMissing, std::string(object), std::string(collaborator));
}

errors::Result<void> RunTransaction(service::reldb::Store& store, std::string_view project,
                                    const std::vector<service::reldb::TableLayout>& repair,
                                    const service::reldb::TxFunc& fc, bool insertsTogether) {
  // The flag picks only the store's entry point; project, repair and fc are passed on unchanged,
  // and a failure of either path is wrapped alike below.
  auto r = insertsTogether ? store.TransactionInsertsTogether(project, repair, fc) : store.Transaction(project, repair, fc);
  if (!r)
    return errors::Err(errors::Wrap400Err(r.error(), kCodeTransaction));
  return {};
}

}  // namespace nb::internal::app::model
