// Must not compile: a stored column for a list member, which the store has no
// column form for (the record would be written with NULL there).
#include "service/entitys/general.h"

namespace nb::service::entitys {

struct Unstorable : RowBase<Unstorable> {
  std::string ID;
  Strings Tags;
  static std::string TableName() { return "unstorable"; }
  static const RecordDef<Unstorable>& Def();
};

NB_RECORD_DEF(Unstorable, .F(&S::ID, Col("id").Primary()).F(&S::Tags, Col("tags", SqlType::Jsonb)))

}  // namespace nb::service::entitys
