/*
 * Serves in-app messages by passing parsed requests to the message logic. Writes and state changes
 * obtain a verified scope first and stop if there is none. Get and Query instead run with whatever
 * caller reader() yields, so a missing token does not end them early. Handlers with nothing to
 * return share one answer helper.
 */
#include "internal/app/api/a_message.h"

#include <string>
#include <vector>

#include "internal/app/module/require.h"
#include "service/reldb/query_option.h"
#include "service/util/formatx/formatx.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<Message>> Message::New(Deps d) {
  NB_TRY(
      module::Check("api::Message", {module::Required("Auth", d.Auth), module::Required("MessageBll", d.MessageBll)}));
  return std::shared_ptr<Message>(new Message(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
namespace entitys = service::entitys;
using service::web::Context;

namespace {


// The answer of a state change or write that returns nothing.
void Answer(Context& c, const errors::Result<void>& r) {
  if (!r) return reply::ResError(c, r.error());
  reply::ResOK(c);
}

}  // namespace

std::optional<Scope> Message::scope(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  // The refusal is written here, so a handler that gets nullopt must simply return; answering
  // again would write a second response.
  if (!s) {
    reply::ResError(c, s.error());
    return std::nullopt;
  }
  return std::move(*s);
}

bll::Caller Message::reader(Context& c) { return CallerOrNobody(c, *d_.Auth, d_.Timeout); }

void Message::Create(Context& c) {
  auto s = scope(c);
  if (!s) return;
  entitys::MessageSchema doc;
  if (auto r = reply::ParseJSON(c, doc); !r) return reply::ResError(c, r.error());
  // Create takes the document itself, and the answer below reads doc.ID after the call, so it
  // reports whatever id the logic left there.
  if (auto r = d_.MessageBll->Create(s->Caller(), doc); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::NewInsertedIDResult(doc.ID));
}

void Message::Delete(Context& c) {
  auto s = scope(c);
  if (!s) return;
  Answer(c, d_.MessageBll->Delete(s->Caller(), c.Param("id")));
}

void Message::Update(Context& c) {
  auto s = scope(c);
  if (!s) return;
  // "data.k" reaches the member k of data; members that are no document
  // keys (the dotted ones too) drop out when the body becomes a document.
  auto folded = s->FoldedBody();
  if (!folded) return reply::ResError(c, folded.error());
  json::Value body = std::move(*folded);
  // Going through text and back turns the untyped body into the typed document that Update takes.
  // For example, {"data.k": 1} has become {"data": {"k": 1}} by now.
  auto text = json::MarshalValue(body);
  if (!text) return reply::ResError(c, text.error());
  entitys::MessageSchema doc;
  if (auto r = json::Unmarshal(*text, doc); !r) return reply::ResError(c, r.error());
  Answer(c, d_.MessageBll->Update(s->Caller(), c.Param("id"), doc));
}

void Message::Replace(Context& c) {
  auto s = scope(c);
  if (!s) return;
  entitys::MessageSchema doc;
  if (auto r = reply::ParseJSON(c, doc); !r) return reply::ResError(c, r.error());
  Answer(c, d_.MessageBll->Replace(s->Caller(), c.Param("id"), doc));
}

void Message::Restore(Context& c) {
  auto s = scope(c);
  if (!s) return;
  Answer(c, d_.MessageBll->Restore(s->Caller(), c.Param("id")));
}

void Message::Read(Context& c) {
  auto s = scope(c);
  if (!s) return;
  Answer(c, d_.MessageBll->Read(s->Caller(), c.Param("id")));
}

void Message::ReadBatch(Context& c) {
  auto s = scope(c);
  if (!s) return;
  std::vector<std::string> ids;
  // The body is a bare JSON array of ids, such as ["a", "b"], not an object with a member holding
  // them.
  if (auto r = reply::ParseJSON(c, ids); !r) return reply::ResError(c, r.error());
  Answer(c, d_.MessageBll->ReadBatch(s->Caller(), ids));
}

void Message::Get(Context& c) {
  // Unlike scope(), reader() returns a caller in every case and leaves nothing to check; what that
  // caller may see is decided by the logic.
  auto doc = d_.MessageBll->Get(reader(c), c.Param("id"));
  if (!doc) return reply::ResError(c, doc.error());
  reply::ResJSON(c, 200, *doc);
}

void Message::Query(Context& c) {
  // The query text is parsed before the token is looked at, so a malformed query is answered with
  // its own error even for nobody.
  auto query = service::reldb::ParseQueryOption(c.req.Query("query"));
  if (!query) return reply::ResError(c, query.error());
  auto found = d_.MessageBll->Query(reader(c), *query);
  if (!found) return reply::ResError(c, found.error());
  reply::ResList(c, found->first, found->second);
}

void Message::ReadQuery(Context& c) {
  auto query = service::reldb::ParseQueryOption(c.req.Query("query"));
  if (!query) return reply::ResError(c, query.error());
  auto s = scope(c);
  if (!s) return;
  // Although this is a GET, it changes read states, so it needs a verified caller and not the one
  // from reader().
  auto found = d_.MessageBll->ReadQuery(s->Caller(), *query);
  if (!found) return reply::ResError(c, found.error());
  // Only the total is passed on, and it travels in the header because the body is the plain
  // status. It must be set before ResOK answers.
  c.res.headers.Set("count", std::to_string(found->first));
  reply::ResOK(c);
}

}  // namespace nb::internal::app::api
