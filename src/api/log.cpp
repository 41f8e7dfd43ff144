// /log: the audit log.
#include "api/handle.h"
#include "internal/model/model_json.h"
#include "internal/protocol/course_json.h"
#include "internal/protocol/json.h"

namespace api::handlers {

using internal::protocol::LogListRequest;

// Reads a LogListRequest and asks the Helper for one page of the audit log. The reply is shaped as
// a page holding the total count, with each row turned into a list item by AsListItem.
web::HandlerResult logList(const Env& env, web::Context& ctx) {
  return Handle<LogListRequest>(env, ctx, [](Helper& h, const LogListRequest& req) {
    return Shaped(h.LogList(req), [](const internal::helper::LogListResult& page) {
      return Page(page.Total, page.List, internal::model::AsListItem);
    });
  });
}

}  // namespace api::handlers
