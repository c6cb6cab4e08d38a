/*
 * Rewords an error that carries a transport failure as a localised sentence about its host,
 * choosing the text by phase and keeping the original error as the cause.
 */
#include "i18n/network.h"

#include "base/http.h"
#include "i18n/i18n.h"

namespace norvel::i18n {

namespace {

const char* reasonKey(http::TransportError::Phase phase) {
  using P = http::TransportError::Phase;
  switch (phase) {
    case P::Resolve:
      return "找不到服务器 {host}：这个名字无法解析";
    case P::Connect:
      return "无法连接到 {host}：服务器拒绝了连接，或者无法到达";
    case P::TLS:
      return "无法与 {host} 建立安全连接：证书无效或加密握手失败";
    case P::Transfer:
      return "与 {host} 的连接在传输中断开";
    case P::Timeout:
      return "{host} 没有及时回答";
    case P::Redirects:
      return "{host} 重定向的次数过多";
    case P::Other:
      break;
  }
  return "访问 {host} 失败";
}

}  // namespace

Error ExplainNetworkFailure(const Error& err) {
  const http::TransportError* t = err ? err.As<http::TransportError>() : nullptr;
  // Each sentence names a host, so an error without one passes through unchanged.
  if (t == nullptr || t->host.empty()) return err;
  // The transport's own words are those of the innermost error.
  const Error* root = &err;
  while (root->Cause()) root = &root->Cause();
  // Tested before the phase is used: such an error can carry Connect, whose text would blame the
  // server.
  if (err.Is(http::NotPublicAddress())) {
    return Error::WithCause(D("不会连接到 {host}：这不是公网地址", {"host", t->host}), err);
  }
  return Error::WithCause(D(reasonKey(t->phase), {"host", t->host}) + " · " + root->Message(), err);
}

}  // namespace norvel::i18n
