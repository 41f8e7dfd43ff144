// The one shape of a handler: the business operations must be there, the
// request record is read (code 4 when it cannot be), the operation runs,
// and its failure becomes code 1 with the failure as cause. A handler is
// then one call:
//
//   return Handle<DeviceListReq>(env, ctx, [](Helper& h, const DeviceListReq& req) {
//     return h.DeviceList(req);  // Result<T> answers T as "data"; Error answers none
//   });
//
// For the group files only: this header brings in nlohmann.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/handlers.h"
#include "internal/helper/helper.h"
#include "platform/error.h"
#include "tools/api/api.h"
#include "tools/api/json.h"

namespace api::handlers {

namespace web = tools::api;
using internal::helper::Helper;

inline web::Error NoHelper() {
  return web::WithInternalError(platform::Error("no business operations"));
}

// The request record of a handler that reads none.
struct NoRequest {};

// Reads the request record from the JSON body. A record read from
// elsewhere (the query) specialises this in its group's file.
template <class Req>
platform::Error Read(web::Context& ctx, Req* req) {
  return web::BindJSON(ctx, req);
}

// What an operation's outcome answers.
inline web::HandlerResult Answer(const platform::Error& err) {
  if (err) return web::Fail(web::WithInternalError(err));
  return std::nullopt;
}
template <class T>
web::HandlerResult Answer(const platform::Result<T>& result) {
  if (!result) return web::Fail(web::WithInternalError(result.error()));
  return web::Data(*result);
}
inline web::HandlerResult Answer(const web::Error& err) {
  if (err) return web::Fail(err);
  return std::nullopt;
}
inline web::HandlerResult Answer(web::HandlerResult result) { return result; }
inline web::FileResult Answer(web::FileResult result) { return result; }

// A result whose "data" is shape(value): a value, or the JSON text of one
// (a Reply, as Page writes it).
template <class T, class Shape>
web::HandlerResult Shaped(const platform::Result<T>& result, Shape&& shape) {
  if (!result) return web::Fail(web::WithInternalError(result.error()));
  if constexpr (std::is_same_v<std::invoke_result_t<Shape&, const T&>, web::Reply>) {
    return shape(*result);
  } else {
    return web::Data(shape(*result));
  }
}

// The reply of a list route: the total count and one page, each row an
// object whose members item(out, row) writes.
template <class Row, class Item>
web::Reply Page(int64_t total, const std::vector<Row>& rows, Item&& item) {
  web::JSONWriter out(64 + rows.size() * 256);
  out.BeginObject().Member("count", total).Key("list").BeginArray();
  for (const Row& row : rows) {
    out.BeginObject();
    item(out, row);
    out.EndObject();
  }
  out.EndArray().EndObject();
  return std::move(out).Text();
}

// The outcome as it is; on success the audit lines are added first.
inline bool Succeeded(const platform::Error& err) { return !err; }
template <class T>
bool Succeeded(const platform::Result<T>& result) {
  return result.has_value();
}
template <class Outcome>
Outcome Logged(web::Context& ctx, Outcome outcome, const std::vector<std::string>& lines) {
  if (Succeeded(outcome)) ctx.AddLog(lines);
  return outcome;
}

// op(Helper&) when Req is NoRequest, else op(Helper&, Req&).
template <class Req = NoRequest, class Op>
auto Handle(const Env& env, web::Context& ctx, Op&& op) {
  if constexpr (std::is_same_v<Req, NoRequest>) {
    using R = decltype(Answer(op(std::declval<Helper&>())));
    if (env.helper == nullptr) return R(web::Fail(NoHelper()));
    return R(Answer(op(*env.helper)));
  } else {
    using R = decltype(Answer(op(std::declval<Helper&>(), std::declval<Req&>())));
    if (env.helper == nullptr) return R(web::Fail(NoHelper()));
    Req req{};
    if (platform::Error err = Read(ctx, &req)) {
      return R(web::Fail(web::WithParamsInvalidError(err)));
    }
    return R(Answer(op(*env.helper, req)));
  }
}

}  // namespace api::handlers
