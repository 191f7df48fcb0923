/*
 * Converts a language pack between its row, where both text sets are JSON text columns, and its
 * schema, where they are JSON values. A null value leaves its column NULL, while an empty object
 * is stored as "{}".
 */
#include "service/entitys/i18n.h"

namespace nb::service::entitys {

NB_RECORD_DEF(I18N, .F(&S::ID, Col("id").Primary().Comment("语言包ID"))
                        .F(&S::Basic, Col("basic").Comment("基础文本"))
                        .F(&S::Advanced, Col("advanced").Comment("高级文本")))

NB_RECORD_DEF(I18NSchema, .J(&S::ID, "id")
                              .J(&S::Basic, "basic", false, Shape::Object)
                              .J(&S::Advanced, "advanced", false, Shape::Object))

errors::Result<I18N> I18NSchema::ToEntity() const {
  I18N i;
  i.ID = ID;
  errors::Result<void> r;
  // The chain stops at the first failure, and r then holds the error to return.
  if (!(r = PutPresent(i.Basic, Basic, "i18nSchema field Basic err, %s")) ||
      !(r = PutPresent(i.Advanced, Advanced, "i18nSchema field Advanced err, %s")))
    return errors::Err(r.error());
  return i;
}

errors::Result<I18NSchema*> I18NSchema::FromEntity(const I18N* i) {
  if (!i) return errors::Err(errors::New("i18n is nil"));
  ID = i->ID;
  errors::Result<void> r;
  // Text that parses to something other than an object is refused; a NULL column leaves the member
  // untouched.
  if (!(r = GetObject(i->Basic, Basic, "i18n field Basic err, %s")) ||
      !(r = GetObject(i->Advanced, Advanced, "i18n field Advanced err, %s")))
    return errors::Err(r.error());
  return this;
}

}  // namespace nb::service::entitys
