#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "testing/support/temp_dir.h"

namespace ostrel::test {

// A real proxy program on 127.0.0.1, for as long as the object lives: tinyproxy for HTTP
// (CONNECT to any port), microsocks for SOCKS5.
class ProxyProcess {
 public:
  // Fail when the program is missing or does not listen in time.
  static Result<std::unique_ptr<ProxyProcess>> StartHttp();
  static Result<std::unique_ptr<ProxyProcess>> StartSocks5();

  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;
  ~ProxyProcess();

  // "http://127.0.0.1:<port>" or "socks5://127.0.0.1:<port>".
  const std::string& url() const { return url_; }

 private:
  ProxyProcess() = default;
  static Result<std::unique_ptr<ProxyProcess>> Start(std::unique_ptr<ProxyProcess> process,
                                                     std::uint16_t port,
                                                     std::initializer_list<std::string> argv);

  TempDir dir_;
  pid_t pid_ = 0;
  std::string url_;
};

}  // namespace ostrel::test
