/*
 * Builds error records and walks the chains of causes behind them. A record points through ERR to
 * a cause node, which holds either a text or a copy of another record, so each wrapping adds one
 * link. Error() follows the links down to the innermost text, Detail() collects the stacks on the
 * way, and Is() searches the same links for a target. Copies of a record share their cause node,
 * and that shared pointer serves as the error's identity.
 */
#include "errors/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

namespace nb::errors {

// Frame 0 is Capture itself, so skip counts it plus the helpers above it. At most 32 frames are
// read, so a skip of 3 keeps up to 29; a stack no deeper than skip leaves frames empty.
StackTrace StackTrace::Capture(int skip) {
  StackTrace st;
  void* buf[32];
  int n = ::backtrace(buf, 32);
  for (int i = skip; i < n; ++i) st.frames.push_back(buf[i]);
  return st;
}

std::string StackTrace::Render() const {
  std::string out;
  if (frames.empty()) return out;
  // The returned array and its strings are one malloc block: a single free releases it, and the
  // strings must not be freed one by one.
  char** syms = ::backtrace_symbols(const_cast<void* const*>(frames.data()), static_cast<int>(frames.size()));
  if (!syms) return out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::string line = syms[i];
    // "binary(mangled+0x12) [0x...]": demangle the name between '(' and '+'.
    auto open = line.find('(');
    // The search starts at the parenthesis so that a plus sign in the binary's path is not taken
    // for the offset. A frame without a symbol name, "app(+0x12)", fails the plus > open + 1 test
    // and stays as it is.
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      // A name that is not a mangled C++ name, such as main, gives a nonzero status and keeps its
      // raw line.
      if (status == 0 && dem) {
        line = line.substr(0, open + 1) + dem + line.substr(plus);
      }
      std::free(dem);
    }
    out += "\n\t";
    out += line;
  }
  std::free(syms);
  return out;
}

std::string CauseNode::Text() const { return response ? response->Error() : text; }

// Text() calls back into Error() for a wrapped record, so the deepest cause wins: wrapping "boom"
// with the message "x" still yields "boom", while "x" remains in Message.
std::string ResponseError::Error() const {
  if (ERR) return ERR->Text();
  return Message;
}

// Stacks are appended from the outermost wrapping inwards. A text cause has no response, which
// ends the walk after its own stack.
std::string ResponseError::Detail() const {
  std::string out = Error();
  const ResponseError* cur = this;
  while (cur && cur->ERR) {
    if (cur->ERR->stack) out += cur->ERR->stack->Render();
    cur = cur->ERR->response.get();
  }
  return out;
}

namespace {
Cause text_cause(std::string text, bool with_stack) {
  auto c = std::make_shared<CauseNode>();
  c->text = std::move(text);
  // Skips Capture, this function and its caller, so the first frame is normally the code that
  // called New. Inlining can shift this.
  if (with_stack) c->stack = StackTrace::Capture(3);
  return c;
}
}  // namespace

ResponseError New(std::string_view text) {
  ResponseError e;
  e.plain = true;
  e.StatusCode = 400;
  e.Code = 400;
  e.Message = std::string(text);
  e.Data = EmptyData();
  e.ERR = text_cause(std::string(text), true);
  return e;
}

ResponseError Plain(std::string_view text) {
  ResponseError e;
  e.plain = true;
  e.StatusCode = 400;
  e.Code = 400;
  e.Message = std::string(text);
  e.Data = EmptyData();
  e.ERR = text_cause(std::string(text), false);
  return e;
}

// Keeps status, code, message and the plain flag, but puts a new cause node in front. The old
// record sits behind it, so Is() still finds the original through the chain.
ResponseError WithStack(const ResponseError& err) {
  ResponseError e = err;
  auto c = std::make_shared<CauseNode>();
  c->response = std::make_shared<ResponseError>(err);
  c->stack = StackTrace::Capture(2);
  e.ERR = c;
  return e;
}

json::Value EmptyData() { return json::Value(json::Map{}); }

ResponseError MakeWrapped(const OptErr& err, std::int64_t status, std::string field, std::int64_t code,
                          std::optional<json::Value> data, std::string message) {
  ResponseError e;
  e.StatusCode = status;
  e.Code = code;
  e.Field = std::move(field);
  e.Data = std::move(data);
  e.Message = std::move(message);
  // Without an error to wrap, ERR stays null and Error() falls back to Message. Otherwise the
  // record is copied, but its own ERR pointer is shared, which keeps its identity for Is().
  if (err) {
    auto c = std::make_shared<CauseNode>();
    c->response = std::make_shared<ResponseError>(*err);
    c->stack = StackTrace::Capture(3);
    e.ERR = c;
  }
  return e;
}

ResponseError MakeOwn(std::int64_t status, std::string field, std::int64_t code, std::optional<json::Value> data,
                      std::string message) {
  ResponseError e;
  e.StatusCode = status;
  e.Code = code;
  e.Field = std::move(field);
  e.Data = std::move(data);
  // The cause must copy the message before the next statement moves it away.
  e.ERR = text_cause(message, false);
  e.Message = std::move(message);
  return e;
}

ResponseError WrapField(const ResponseError& err, std::string field) {
  // A plain error has no response of its own to attach a field to.
  if (err.plain) return err;
  ResponseError e = err;
  e.Field = std::move(field);
  return e;
}

// The result points at the argument itself, so it must not outlive it, least of all when a
// temporary is passed.
const ResponseError* UnWrapResponse(const ResponseError& err) { return err.plain ? nullptr : &err; }

bool Is(const ResponseError& err, const ResponseError& target) {
  const ResponseError* cur = &err;
  while (cur) {
    // The null check keeps two records without causes from matching each other through equal null
    // pointers.
    if (target.ERR && cur->ERR == target.ERR) return true;
    // The second way to match is by value, ignoring Field and Data. Plain errors are left out
    // because they all start with 400/400, and an empty message, as Wrap400Err leaves, never
    // counts as a match.
    if (!cur->plain && !target.plain && cur->Code == target.Code && cur->StatusCode == target.StatusCode &&
        cur->Message == target.Message && !target.Message.empty())
      return true;
    cur = cur->ERR ? cur->ERR->response.get() : nullptr;
  }
  return false;
}

namespace {
ResponseError standard(std::int64_t status, std::int64_t code, const char* msg, bool data, bool stack = false) {
  ResponseError e;
  e.StatusCode = status;
  e.Code = code;
  e.Message = msg;
  if (data) e.Data = EmptyData();
  e.ERR = text_cause(msg, stack);
  return e;
}
}  // namespace

// These constants are built during static initialization, so static initializers in other source
// files must not rely on them being ready.
const ResponseError ErrBadRequest = standard(400, 400, "请求发生错误", true);
const ResponseError ErrInvalidParent = standard(400, 400, "无效的父级节点", true);
const ResponseError ErrNotAllowDeleteWithChild = standard(400, 400, "含有子级，不能删除", true);
const ResponseError ErrNotAllowDelete = standard(400, 400, "资源不允许删除", true);
const ResponseError ErrInvalidUserName = standard(400, 400, "无效的用户名", true);
const ResponseError ErrInvalidPassword = standard(400, 400, "无效的密码", true);
const ResponseError ErrInvalidUser = standard(400, 400, "无效的用户", true);
const ResponseError ErrUserDisable = standard(400, 400, "用户被禁用，请联系管理员", true);
const ResponseError ErrNoPerm = standard(401, 401, "无访问权限", false);
const ResponseError ErrInvalidToken = standard(401, 401, "令牌失效", false);
const ResponseError ErrNotToken = standard(401, 401, "未找到令牌", false);
// Status and code differ here: the reply is a 400 carrying kCodeNotFound. The captured stack is
// that of program start, not of the place that later returns the error.
const ResponseError ErrNotFound = standard(400, kCodeNotFound, "资源不存在", false, true);
const ResponseError ErrMethodNotAllow = standard(405, 405, "方法不被允许", false);
const ResponseError ErrTooManyRequests = standard(429, 429, "请求过于频繁", false);
const ResponseError ErrInternalServer = standard(500, 500, "服务器发生错误", false);

}  // namespace nb::errors
